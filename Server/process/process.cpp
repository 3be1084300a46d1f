// The loop of every process of the server after start-up. A process has
// one or more roles over one wait set (process_core.h): listening
// (process_listener.h), supervising listening processes
// (process_supervisor.h), reloading (process_reload.h, the first process
// only). The loop waits, hands each event to its role, acts on signals, and
// carries out what one role's step means for another: a listening process
// forked by the supervisor leaves the supervisor's and the reload's roles
// behind and takes the listener's; a reload's ready answer retires the
// roles serving the running configuration.
//
// The first process and every generation's process take in the orphans of
// the processes below them (a child subreaper), so that a place in the
// shared count goes with its process through the death of its listener. A
// connection process stopped for longer than kStoppedLimit is killed, so
// that its place comes back.
#include "process.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "acme_keeper.h"
#include "acme_settings.h"
#include "access_log.h"
#include "close_notice.h"
#include "cm_log.h"
#include "conn_table.h"
#include "connection.h"
#include "dv_config.h"
#include "handover.h"
#include "idle_board.h"
#include "keepalive_settings.h"
#include "listen_settings.h"
#include "process_core.h"
#include "process_listener.h"
#include "process_reload.h"
#include "process_supervisor.h"
#include "shed.h"
#include "signals.h"
#include "startup.h"
#include "waiter.h"

namespace dv_process::loop {

namespace {

constexpr int kPollTimeoutMs = 1000;
constexpr int kEventsPerWait = 64;
// How long a process that is told to end waits for the processes it
// supervises (they end at once; this only bounds it).
constexpr auto kEndWait = 2s;
// The count is swept every second (see dv_conn::sweep).
constexpr auto kSweepEvery = 1s;
// A connection process stopped (by a signal) for longer than this is killed.
// A running one gives up on a client that makes no progress after as long.
constexpr std::chrono::seconds kStoppedLimit = dv::kSendTimeout;

}  // namespace

class Loop {
public:
    void run();

private:
    void start_first_generation();
    void become_listener();
    void start_keeper(bool again);
    void renew_keeper();
    void kid_ended(const dv_wait::Event& e);
    void on_answer();
    void retire_serving_generation();
    void on_signals(unsigned events);
    void stop(int forwarded, bool drain_first);
    bool listening() const { return listener_ && listener_->listening(); }
    bool finished(Clock::time_point now) const;
    int timeout(Clock::time_point now) const;

    Core core_;
    std::optional<Listener> listener_;
    std::optional<Supervisor> supervisor_;
    std::optional<Reloader> reloader_;  // the first process only
    bool ending_ = false;
    Clock::time_point end_by_{};
    Clock::time_point swept_at_{};
    pid_t keeper_ = -1;  // started before the wait set exists, watched once it does
    std::optional<Clock::time_point> keeper_again_at_;
    bool keeper_renewing_ = false;  // told to end, to be started again with new settings
};

// ---- Roles

void Loop::become_listener() {
    supervisor_.reset();
    reloader_.reset();
    core_.forget_parent();
    core_.open_wait_set();  // the parent's set is the parent's
    listener_.emplace(core_);
    listener_->listen(true);
}

// The keeper of the ACME storage, if a host asks for a certificate by ACME.
// A keeper started again, later, leaves this process's descriptors behind.
void Loop::start_keeper(bool again) {
    keeper_again_at_.reset();
    keeper_ = again ? dv_acme::start_keeper([this] { core_.close_for_connection(); }) : dv_acme::start_keeper();
    if (again && keeper_ > 0 && !core_.add_kid(keeper_, Role::keeper, -1)) keeper_ = -1;
}

// A reload that changed what is asked for by ACME: the keeper (and with it
// the client) is started again with the new settings once the running one
// has ended; it is only ended when no host asks any more.
void Loop::renew_keeper() {
    cm_force_log(dv_acme::enabled()
                     ? "ACME: The reloaded configuration changes what is asked for; starting the keeper of the "
                       "certificates again"
                     : "ACME: No host asks for a certificate by ACME any more; the keeper of the certificates ends");
    if (keeper_ > 0) {
        kill(keeper_, SIGTERM);
        if (core_.find_kid(keeper_) != nullptr) {
            keeper_renewing_ = true;  // started again when its end is seen
            return;
        }
        keeper_ = -1;  // not watched: nothing tells of its end
    }
    start_keeper(true);
}

void Loop::start_first_generation() {
    const int count = dv_listen::process_count();
    if (count <= 1 || !core_.waiter().tracks_processes()) {
        listener_.emplace(core_);
        listener_->listen(true);
        return;
    }
    supervisor_.emplace(core_, count);
    if (supervisor_->start()) become_listener();
}

// The processes that serve the running configuration stop accepting and
// end; what they are serving goes on to its end.
void Loop::retire_serving_generation() {
    const bool served = listening();
    if (listener_) {
        if (served) listener_->drain();
        listener_->listen(false);
        listener_.reset();
    }
    // Kept connections of the old configuration close after the request in
    // progress; a listening process that ends tells its own by its end.
    std::vector<Kid>& kids = core_.kids();
    if (served && dv_keepalive::settings.enabled) {
        std::vector<int> supervised;
        for (const Kid& kid : kids) supervised.push_back(kid.pid);
        dv::close_notice_send_to_children(supervised.data(), static_cast<int>(supervised.size()));
    }
    if (supervisor_) supervisor_->retire();
    for (Kid& kid : kids) {
        if (kid.role == Role::listener || kid.role == Role::generation) {
            kill(kid.pid, SIGQUIT);
            kid.role = Role::old_generation;
        }
    }
}

void Loop::on_answer() {
    if (reloader_->read_answer() != Reloader::Answer::ready) return;
    retire_serving_generation();
    dv_handover::take_new_sockets();
    reloader_->took_over();
    if (dv_handover::take_acme_report()) renew_keeper();
}

void Loop::kid_ended(const dv_wait::Event& e) {
    core_.unwatch(e.fd);
    const pid_t pid = e.value;
    // Reaped before the count is touched: it may have ended in the count's
    // lock, which its zombie would seem to hold. Its reservation goes; its
    // connection processes are this process's children now.
    core_.reap();
    dv_conn::adopt(pid);
    Kid* kid = core_.find_kid(pid);
    if (kid == nullptr) return;
    const Kid ended = *kid;
    core_.erase_kid(kid);
    const Clock::time_point now = Clock::now();
    switch (ended.role) {
    case Role::listener:
        if (!ending_ && supervisor_) supervisor_->listener_ended(ended, now);
        return;
    case Role::generation:
        if (!ending_ && reloader_) reloader_->generation_ended();
        return;
    case Role::candidate:
        if (!reloader_) return;
        if (reloader_->channel_open()) on_answer();  // it may have answered before it ended
        reloader_->candidate_ended(pid, now);
        return;
    case Role::old_generation: return;
    case Role::keeper:
        keeper_ = -1;
        if (ending_) return;
        if (std::exchange(keeper_renewing_, false)) {
            start_keeper(true);
            return;
        }
        keeper_again_at_ = now + dv_acme::keeper_restart_delay();
        cm_force_log(("ACME: The keeper of the certificates ended; starting it again in " +
                      std::to_string(dv_acme::keeper_restart_delay().count()) + " s")
                         .c_str());
        return;
    }
}

// ---- Signals

void Loop::stop(int forwarded, bool drain_first) {
    if (listener_) {
        if (listener_->listening() && drain_first) listener_->drain();
        listener_->listen(false);
    }
    ending_ = true;
    end_by_ = Clock::now() + kEndWait;
    core_.forward(forwarded);
}

void Loop::on_signals(unsigned events) {
    if (events & dv_signals::kReopen) {
        dv_reopen_logfile();
        dv_access::reopen();
        core_.forward(SIGUSR1);
    }
    if (events & dv_signals::kStop) {
        stop(SIGTERM, false);
    } else if ((events & dv_signals::kRetire) && !ending_) {
        stop(SIGQUIT, true);
    }
    if ((events & dv_signals::kReload) && reloader_ && !ending_) {
        if (reloader_->under_way()) {
            cm_log("Server", "A reload is already under way");
        } else {
            reloader_->start(false);
        }
    }
}

// ---- The loop

bool Loop::finished(Clock::time_point now) const {
    if (!running) return true;
    return ending_ && (core_.watches_none() || now >= end_by_);
}

int Loop::timeout(Clock::time_point now) const {
    int ms = kPollTimeoutMs;
    if (ending_) ms = std::min(ms, milliseconds_until(end_by_, now));
    if (supervisor_) ms = supervisor_->timeout(now, ms);
    if (reloader_) ms = reloader_->timeout(now, ms);
    if (keeper_again_at_) ms = std::min(ms, milliseconds_until(*keeper_again_at_, now));
    return ms;
}

void Loop::run() {
    if (dv_handover::active()) {
        if (!dv_handover::report_ready()) return;
    } else {
        dv_conn::create();
        reloader_.emplace(core_);
        // Before the first listening process: the keeper holds none of
        // their sockets, and they never hold the keeper's channel.
        start_keeper(false);
    }
    // The orphans of the processes below this one are this one's to reap.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    dv_shed::prepare();
    // Before the first fork: every connection process writes its own word.
    dv_idle::create();
    if (dv_keepalive::settings.enabled) {
        dv::close_notice_ignore();
        dv::close_notice_listener(getpid());
    }
    core_.open_signals();
    core_.open_wait_set();
    // Watched, to be started again if it ends, where processes can be.
    if (keeper_ > 0 && core_.waiter().tracks_processes() && !core_.add_kid(keeper_, Role::keeper, -1)) keeper_ = -1;
    start_first_generation();

    std::array<dv_wait::Event, kEventsPerWait> events{};
    while (true) {
        Clock::time_point now = Clock::now();
        if (finished(now)) return;
        const int ready = core_.waiter().wait(events.data(), kEventsPerWait, timeout(now));
        if (ready == -1) {
            if (errno == EINTR) continue;
            cm_log("Server", "Select failure: %s", std::strerror(errno));
            return;
        }
        bool exhausted = false;
        for (int k = 0; k < ready; ++k) {
            const dv_wait::Event& e = events[k];
            switch (e.kind) {
            case Kind::signal: on_signals(dv_signals::take(core_.signal_fd())); break;
            case Kind::channel:
                if (reloader_ && reloader_->is_channel(e.fd)) on_answer();
                break;
            case Kind::socket:
                if (listening() && listener_->accept_one(e.value) == Accepted::exhausted) exhausted = true;
                break;
            case Kind::kid: kid_ended(e); break;
            case Kind::child_ends: core_.reap(); break;
            }
        }
        if (exhausted) back_off();
        now = Clock::now();
        if (now - swept_at_ >= kSweepEvery) {
            swept_at_ = now;
            // Without a signalfd, the children are reaped here.
            if (!core_.reaps_on_signal()) core_.reap();
            const auto seconds =
                std::chrono::duration_cast<std::chrono::seconds>((now - kStoppedLimit).time_since_epoch());
            dv_conn::sweep(static_cast<int32_t>(seconds.count()));
        }
        if (supervisor_ && supervisor_->start_due(now)) become_listener();
        if (reloader_) reloader_->retry_due(now);
        if (keeper_again_at_ && now >= *keeper_again_at_ && !ending_) start_keeper(true);
    }
}

}  // namespace dv_process::loop

namespace dv_process {

void run() {
    loop::Loop loop;
    loop.run();
    running = 0;  // the loop has ended (a module may also end it early)
}

}  // namespace dv_process
