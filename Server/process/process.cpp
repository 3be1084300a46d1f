// The loop of every process of the server after start-up. One function runs
// all roles, so that a process forked to listen simply changes its role and
// goes on in the same loop. The loop writes nothing per connection but its
// stack, its wait set and the shared connection count (the fork-page rule,
// HACKING.md).
//
// A listening process reaps its connection processes (SIGCHLD, read from a
// signalfd, then waitpid) and gives their places in the shared count back:
// a connection process never touches the count, since it may run as a
// site's own user, who may stop or kill it at any moment. One stopped for
// longer than kStoppedLimit is killed, so that its place comes back. The
// first process and every generation's process take in the orphans of the
// processes below them (a child subreaper), so that a place goes with its
// process through the death of its listener. A supervisor learns of the end
// of a listening process from a pidfd.
#include "process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "access_log.h"
#include "byte_transport.h"
#include "cm_log.h"
#include "conn_table.h"
#include "head_wait.h"
#include "connection.h"
#include "dv_config.h"
#include "handover.h"
#include "http.h"
#include "listen_settings.h"
#include "net_address.h"
#include "proxy_intake.h"
#include "proxy_settings.h"
#include "request_handler.h"
#include "server.h"
#include "shed.h"
#include "signals.h"
#include "startup.h"
#include "waiter.h"

namespace dv_process {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using dv_wait::Kind;

constexpr int kPollTimeoutMs = 1000;
constexpr int kEventsPerWait = 64;
// When accept runs out of descriptors or memory, the pending connection
// stays ready; waiting a little keeps the loop from spinning on it.
constexpr long kBackoffNs = 50L * 1000 * 1000;
// After a failed fork, connections are answered 503 for this long before
// the next fork is tried.
constexpr auto kForkBackoff = 50ms;
// How long a process that is told to end waits for the processes it
// supervises (they end at once; this only bounds it).
constexpr auto kEndWait = 2s;
// The count is swept every second (see dv_conn::sweep).
constexpr auto kSweepEvery = 1s;
// A connection process stopped (by a signal) for longer than this is killed.
// A running one gives up on a client that makes no progress after as long.
constexpr std::chrono::seconds kStoppedLimit = dv::kSendTimeout;
// Children reaped before their places are given back in one go.
constexpr int kReapBatch = 64;
// Giving way at a cap: the records looked at in one go, how soon a look
// that found no slow head is made again, and how long a killed connection
// process is waited for (tries of a pause).
constexpr int kGiveWayBatch = 64;
constexpr auto kGiveWayLookEvery = 100ms;
constexpr int kGiveWayReapTries = 100;
constexpr long kGiveWayReapPauseNs = 1000L * 1000;
// A listening process that ends sooner than this after its start is started
// again only after kRestartDelay, so that one that cannot run does not spin.
constexpr auto kQuickEnd = 1s;
constexpr auto kRestartDelay = 1s;
// What a retiring listening process takes from each socket's queue before
// it ends.
constexpr int kDrainMax = 128;

enum class Role { listener, generation, old_generation, candidate };

// A process this one supervises, and the pidfd that tells of its end.
struct Kid {
    pid_t pid;
    int pidfd;
    Role role;
    int slot;  // a listener's place among ListenProcesses
    Clock::time_point started;
};

enum class Accepted { one, none, exhausted };

// A peer's address as accept gives it: room for either family and no more,
// so that the accepting function's frame stays small (the listening
// process's stack pages are paid again at every fork).
union peer_address {
    sockaddr any;
    sockaddr_in v4;
    sockaddr_in6 v6;
};

bool out_of_resources(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

void back_off() {
    timespec pause{0, kBackoffNs};
    nanosleep(&pause, nullptr);
}

int milliseconds_until(Clock::time_point when, Clock::time_point now) {
    if (when <= now) return 0;
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count()) + 1;
}

class Loop {
public:
    void run();

private:
    // Set-up and roles
    void start_first_generation();
    bool fork_listener(int slot);  // true in the new listening process
    void become_listener(pid_t parent);
    void open_wait_set();
    void listen_on_sockets(bool on);

    // Connections
    Accepted accept_one(int i);
    [[noreturn]] void serve_in_child(int conn, int index, const peer_address& peer);
    dv_conn::Admission admit(const dv_conn::client_key& client, int max_per_client);
    void drain();
    void reap();
    bool give_way(const dv_conn::client_key& client, dv_conn::Admission over);

    // Supervised processes
    Kid* find_kid(pid_t pid);
    bool add_kid(pid_t pid, Role role, int slot);
    void kid_ended(const dv_wait::Event& e);
    void forward(int signo);
    void start_due_listeners(Clock::time_point now);

    // Signals
    void on_signals(unsigned events);
    void stop(int forwarded, bool drain_first);

    // Reload (the first process only)
    void start_candidate(bool restart);
    void on_channel();
    void retire_serving_generation();

    bool finished(Clock::time_point now) const;
    int timeout(Clock::time_point now) const;

    dv_wait::Waiter waiter_;
    int sigfd_ = -1;
    int child_fd_ = -1;  // tells that some child has ended
    bool listening_ = false;
    bool top_ = false;
    bool ending_ = false;
    Clock::time_point end_by_{};
    int listeners_wanted_ = 0;
    std::array<Clock::time_point, dv_listen::kMaxProcesses> restart_at_{};
    std::array<bool, dv_listen::kMaxProcesses> restart_due_{};
    std::vector<Kid> kids_;
    Clock::time_point swept_at_{};
    Clock::time_point fork_again_at_{};  // after a failed fork
    Clock::time_point none_to_give_way_until_{};  // a look found no slow head
    // Reload
    int channel_ = -1;
    pid_t candidate_ = -1;
    bool candidate_restarts_ = false;  // it replaces a generation that ended
    bool none_serving_ = false;        // that generation ended; one is being started
    Clock::time_point retry_candidate_at_ = Clock::time_point::max();
};

void Loop::open_wait_set() {
    waiter_.open();
    waiter_.add(Kind::signal, sigfd_, 0);
    if (child_fd_ >= 0) waiter_.add(Kind::child_ends, child_fd_, 0);
    if (channel_ >= 0) waiter_.add(Kind::channel, channel_, 0);
    for (const Kid& kid : kids_) waiter_.add(Kind::kid, kid.pidfd, kid.pid);
    if (listening_) {
        listening_ = false;
        listen_on_sockets(true);
    }
}

// Several listening processes wait on one socket; each connection wakes one.
void Loop::listen_on_sockets(bool on) {
    if (on == listening_) return;
    listening_ = on;
    for (int i = 0; i < sockcount; ++i) {
        if (on) {
            waiter_.add(Kind::socket, sockets[i], i, true);
        } else {
            waiter_.remove(sockets[i]);
        }
    }
}

// ---- Connections

// Behind a balancer on a ProxyProtocol port: the client that its header
// names, held to the per-client cap here, since the listener saw only the
// balancer. False when the connection has been closed (untrusted, bad
// header) or answered with the 503 page.
bool client_behind_balancer(int conn, int index, const sockaddr_storage& peer, sockaddr_storage& client) {
    if (!dv::take_proxy_header(conn, peer, client)) {
        close_socket(conn);
        return false;
    }
    const dv_listen::Settings& caps = dv_listen::settings;
    if (caps.max_per_client <= 0) return true;
    const int from_client = dv_conn::rekey_self(dv_conn::key_of(client, caps.ipv6_prefix));
    if (from_client <= caps.max_per_client) return true;
    cm_log("Server", "%s is over the cap of %d connection processes per client: answered 503",
           dv::address_text(client).c_str(), caps.max_per_client);
    dv::socket_transport to(conn);
    dv_shed::answer(to, index);
    close_socket(conn);
    return false;
}

[[noreturn]] void Loop::serve_in_child(int conn, int index, const peer_address& from) {
    // Until its head is read, it may give way to a new connection at a cap.
    dv_head::mark_waiting();
    const uint64_t slot = config.ports[index];
    sockaddr_storage peer{};
    std::memcpy(&peer, &from, sizeof from);
    dv::close_listeners();
    waiter_.close();
    if (sigfd_ >= 0) close(sigfd_);
    if (child_fd_ >= 0) close(child_fd_);
    if (channel_ >= 0) close(channel_);
    for (const Kid& kid : kids_) close(kid.pidfd);
    dv_signals::restore_mask();
    sockaddr_storage client = peer;
    // Still as root (no site's user may signal it yet), the client named by
    // a balancer takes the place of the balancer's address in the count.
    const bool go_on = !dv_proxy::on_port(dv::slot_port(slot)) || client_behind_balancer(conn, index, peer, client);
    // Nothing of the server's own is left to a process that may run as a
    // site's user: not the count, not a descriptor of its processes.
    dv_conn::detach();
    if (!go_on) {
        cm_flush_log();
        _exit(0);
    }
    dv::connection connection(conn, reinterpret_cast<const sockaddr*>(&client), sizeof client,
                              {dv::slot_port(slot), dv::slot_ssl(slot)}, dv::kRequestDeadlines);
    dv::serve_connection(connection);
    _exit(0);
}

// A place under the caps; at a cap, the children that have ended since the
// last look are reaped first.
dv_conn::Admission Loop::admit(const dv_conn::client_key& client, int max_per_client) {
    const dv_listen::Settings& caps = dv_listen::settings;
    dv_conn::Admission admission = dv_conn::admit(client, caps.max_connections, max_per_client);
    const bool over = admission == dv_conn::Admission::over_total || admission == dv_conn::Admission::over_client;
    if (!over) return admission;
    reap();
    admission = dv_conn::admit(client, caps.max_connections, max_per_client);
    const bool still_over =
        admission == dv_conn::Admission::over_total || admission == dv_conn::Admission::over_client;
    if (!still_over || !give_way(client, admission)) return admission;
    return dv_conn::admit(client, caps.max_connections, max_per_client);
}

// At a cap: the connection that has waited longest for its request head,
// and longer than HeadGrace, gives way (it is killed, and reaped here when
// it is this process's). Over the per-client cap, only one of the same
// client. True when a place may have come free.
bool Loop::give_way(const dv_conn::client_key& client, dv_conn::Admission over) {
    const dv_listen::Settings& caps = dv_listen::settings;
    const Clock::time_point now = Clock::now();
    if (caps.head_grace <= 0 || now < none_to_give_way_until_) return false;
    const uint64_t latest_start =
        dv_head::now_ticks() - static_cast<uint64_t>(caps.head_grace) * static_cast<uint64_t>(dv_head::ticks_per_second());
    const dv_conn::client_key* only = over == dv_conn::Admission::over_client ? &client : nullptr;
    pid_t victim = -1;
    uint64_t victim_start = latest_start + 1;
    std::array<pid_t, kGiveWayBatch> batch{};
    const int records = dv_conn::total();
    for (int from = 0; from < records; from += kGiveWayBatch) {
        const int n = dv_conn::pids(from, only, batch.data(), kGiveWayBatch);
        for (int k = 0; k < n; ++k) {
            uint64_t started = 0;
            if (dv_head::waiting_since(batch[k], started) && started < victim_start) {
                victim = batch[k];
                victim_start = started;
            }
        }
    }
    if (victim < 0) {
        none_to_give_way_until_ = now + kGiveWayLookEvery;
        return false;
    }
    cm_log("Server", "Process %d waited longest for its request head: it gives way", static_cast<int>(victim));
    if (kill(victim, SIGKILL) != 0) return false;
    // Reaped here when it is this process's child: it ends at once.
    for (int tries = 0; tries < kGiveWayReapTries; ++tries) {
        const pid_t reaped = waitpid(victim, nullptr, WNOHANG);
        if (reaped == victim) {
            dv_conn::release(victim);
            return true;
        }
        if (reaped < 0) return false;  // another listener's: it gives the place back
        timespec pause{0, kGiveWayReapPauseNs};
        nanosleep(&pause, nullptr);
    }
    return false;
}

// Reaps every child that has ended and gives the places of those that were
// connection processes back; notes which are stopped and which run again.
void Loop::reap() {
    if (child_fd_ >= 0) dv_signals::drain(child_fd_);
    std::array<pid_t, kReapBatch> ended{};
    int n = 0;
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG | WUNTRACED | WCONTINUED)) > 0) {
        if (WIFSTOPPED(status) || WIFCONTINUED(status)) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch());
            dv_conn::mark_stopped(pid, WIFSTOPPED(status), static_cast<int32_t>(seconds.count()));
            continue;
        }
        ended[n++] = pid;
        if (n == kReapBatch) {
            dv_conn::release(ended.data(), n);
            n = 0;
        }
    }
    dv_conn::release(ended.data(), n);
}

// Answers the accepted connection conn on listener i with the 503 page,
// closes it and logs it (in the access log without -v: one write, and no
// fork); out of the accepting function's frame.
[[gnu::noinline]] void shed(int conn, int i, const peer_address& client) {
    dv::socket_transport to(conn);
    const std::size_t page = dv_shed::answer(to, i);
    close_socket(conn);
    dv_access::log_shed(client.any, dv::slot_port(config.ports[i]), page);
}

// Accepts one connection on listener i and hands it to a new process, or
// answers it with the 503 page when a cap is reached or forks fail.
// The over-cap line for one client, out of the accepting function's frame.
[[gnu::noinline]] void log_over_client(const peer_address& peer, int cap) {
    sockaddr_storage client{};
    std::memcpy(&client, &peer, sizeof peer);
    cm_log("Server", "%s is over the cap of %d connection processes per client: answered 503",
           dv::address_text(client).c_str(), cap);
}

Accepted Loop::accept_one(int i) {
    peer_address client{};
    socklen_t length = sizeof client;
    const int conn = accept(sockets[i], &client.any, &length);
    if (conn < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Accepted::none;
        return out_of_resources(errno) ? Accepted::exhausted : Accepted::none;
    }
    cm_log("Server", "New connection accepted");
    const dv_listen::Settings& caps = dv_listen::settings;
    // Behind a balancer every connection comes from it: the connection is
    // counted, and its process holds the client the balancer names to the
    // per-client cap.
    const bool balanced = dv_proxy::on_port(dv::slot_port(config.ports[i]));
    const int per_client = balanced && caps.max_per_client > 0 ? dv_conn::kCountOnly : caps.max_per_client;
    const dv_conn::Admission admission = admit(dv_conn::key_of(client.any, caps.ipv6_prefix), per_client);
    if (admission == dv_conn::Admission::over_total || admission == dv_conn::Admission::over_client) {
        if (admission == dv_conn::Admission::over_total) {
            cm_log("Server", "Over the cap of %d connection processes: answered 503", caps.max_connections);
        } else if (cm_do_log) {
            log_over_client(client, caps.max_per_client);
        }
        shed(conn, i, client);
        return Accepted::one;
    }
    const bool counted = admission == dv_conn::Admission::admitted;
    // After a failed fork, forks wait a little; accepting and shedding do not.
    if (Clock::now() < fork_again_at_) {
        if (counted) dv_conn::cancel();
        cm_log("Server", "Forks are failing: answered 503");
        shed(conn, i, client);
        return Accepted::one;
    }
    // The child would write out again whatever the stream still buffers.
    cm_flush_log();
    const pid_t pid = fork();
    if (pid == 0) serve_in_child(conn, i, client);
    if (pid < 0) {
        const int error = errno;
        if (counted) dv_conn::cancel();
        cm_log("Server", "Fork failure: %s; answered 503", std::strerror(error));
        fork_again_at_ = Clock::now() + kForkBackoff;
        shed(conn, i, client);
        return Accepted::one;
    }
    close_socket(conn);
    if (counted) dv_conn::commit(pid);
    return Accepted::one;
}

// Takes what is already waiting on the sockets before this process stops
// accepting, so that a port that no other process listens on drops nothing
// it had taken in.
void Loop::drain() {
    for (int i = 0; i < sockcount; ++i) {
        for (int n = 0; n < kDrainMax; ++n) {
            const Accepted a = accept_one(i);
            if (a == Accepted::none) break;
            if (a == Accepted::exhausted) back_off();
        }
    }
}

// ---- Supervised processes

Kid* Loop::find_kid(pid_t pid) {
    for (Kid& kid : kids_) {
        if (kid.pid == pid) return &kid;
    }
    return nullptr;
}

bool Loop::add_kid(pid_t pid, Role role, int slot) {
    const int fd = dv_wait::open_pidfd(pid);
    if (fd < 0 || !waiter_.add(Kind::kid, fd, pid)) {
        // It cannot be watched: it is told to end rather than left unseen.
        cm_log("Server", "Could not watch process %d: %s", static_cast<int>(pid), std::strerror(errno));
        if (fd >= 0) close(fd);
        kill(pid, SIGTERM);
        return false;
    }
    kids_.push_back(Kid{pid, fd, role, slot, Clock::now()});
    return true;
}

void Loop::forward(int signo) {
    for (const Kid& kid : kids_) kill(kid.pid, signo);
}

void Loop::kid_ended(const dv_wait::Event& e) {
    waiter_.remove(e.fd);
    close(e.fd);
    const pid_t pid = e.value;
    // Reaped before the count is touched: it may have ended in the count's
    // lock, which its zombie would seem to hold. Its reservation goes; its
    // connection processes are this process's children now.
    reap();
    dv_conn::adopt(pid);
    Kid* kid = find_kid(pid);
    if (kid == nullptr) return;
    const Kid ended = *kid;
    kids_.erase(kids_.begin() + (kid - kids_.data()));
    const Clock::time_point now = Clock::now();
    switch (ended.role) {
    case Role::listener:
        if (ending_ || ended.slot >= listeners_wanted_) return;
        cm_log("Server", "Listening process %d ended unexpectedly; starting another", static_cast<int>(pid));
        restart_due_[ended.slot] = true;
        restart_at_[ended.slot] = now - ended.started < kQuickEnd ? now + kRestartDelay : now;
        return;
    case Role::generation:
        if (ending_) return;
        cm_log("Server",
               "The listening processes of the running configuration ended unexpectedly; starting them again");
        none_serving_ = true;
        if (candidate_ < 0) start_candidate(true);
        return;
    case Role::candidate:
        if (channel_ >= 0) on_channel();  // it may have answered before it ended
        if (candidate_ == pid) {
            cm_log("Server",
                   "Reload failed: the new server ended without an answer; still serving the running configuration");
            waiter_.remove(channel_);
            close(channel_);
            channel_ = -1;
            candidate_ = -1;
            if (none_serving_) retry_candidate_at_ = now + kRestartDelay;
        }
        return;
    case Role::old_generation: return;
    }
}

bool Loop::fork_listener(int slot) {
    const pid_t parent = getpid();
    cm_flush_log();
    const pid_t pid = fork();
    if (pid == 0) {
        become_listener(parent);
        return true;
    }
    if (pid < 0 || !add_kid(pid, Role::listener, slot)) {
        if (pid < 0) cm_log("Server", "Fork failure: %s", std::strerror(errno));
        restart_due_[slot] = true;
        restart_at_[slot] = Clock::now() + kRestartDelay;
    }
    return false;
}

void Loop::become_listener(pid_t parent) {
    // A listening process ends with the process that supervises it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(0);
    dv_conn::renew_self();
    top_ = false;
    listeners_wanted_ = 0;
    for (const Kid& kid : kids_) close(kid.pidfd);
    kids_.clear();
    if (channel_ >= 0) close(channel_);
    channel_ = -1;
    candidate_ = -1;
    none_serving_ = false;
    retry_candidate_at_ = Clock::time_point::max();
    restart_due_.fill(false);
    listening_ = true;
    open_wait_set();  // the parent's set is the parent's
}

void Loop::start_due_listeners(Clock::time_point now) {
    for (int slot = 0; slot < listeners_wanted_; ++slot) {
        if (!restart_due_[slot] || restart_at_[slot] > now) continue;
        restart_due_[slot] = false;
        if (fork_listener(slot)) return;  // the new listening process goes on as one
    }
}

void Loop::start_first_generation() {
    const int count = dv_listen::process_count();
    if (count <= 1 || !waiter_.tracks_processes()) {
        listen_on_sockets(true);
        return;
    }
    listeners_wanted_ = count;
    for (int slot = 0; slot < count; ++slot) {
        if (fork_listener(slot)) return;
    }
}

// ---- Signals

void Loop::stop(int forwarded, bool drain_first) {
    if (listening_ && drain_first) drain();
    listen_on_sockets(false);
    ending_ = true;
    end_by_ = Clock::now() + kEndWait;
    forward(forwarded);
}

void Loop::on_signals(unsigned events) {
    if (events & dv_signals::kReopen) {
        dv_reopen_logfile();
        dv_access::reopen();
        forward(SIGUSR1);
    }
    if (events & dv_signals::kStop) {
        stop(SIGTERM, false);
    } else if ((events & dv_signals::kRetire) && !ending_) {
        stop(SIGQUIT, true);
    }
    if ((events & dv_signals::kReload) && top_ && !ending_) {
        if (candidate_ >= 0) {
            cm_log("Server", "A reload is already under way");
        } else {
            start_candidate(false);
        }
    }
}

// ---- Reload

void Loop::start_candidate(bool restart) {
    retry_candidate_at_ = Clock::time_point::max();
    int channel = -1;
    const pid_t pid = dv_handover::spawn(channel);
    if (pid < 0) {
        cm_log("Server", "Reload failed: could not start the server anew: %s", std::strerror(errno));
        if (restart) retry_candidate_at_ = Clock::now() + kRestartDelay;
        return;
    }
    if (!add_kid(pid, Role::candidate, -1)) {
        close(channel);
        if (restart) retry_candidate_at_ = Clock::now() + kRestartDelay;
        return;
    }
    candidate_ = pid;
    candidate_restarts_ = restart;
    channel_ = channel;
    waiter_.add(Kind::channel, channel_, 0);
}

// The processes that serve the running configuration stop accepting and
// end; what they are serving goes on to its end.
void Loop::retire_serving_generation() {
    if (listening_) drain();
    listen_on_sockets(false);
    listeners_wanted_ = 0;
    restart_due_.fill(false);
    for (Kid& kid : kids_) {
        if (kid.role == Role::listener || kid.role == Role::generation) {
            kill(kid.pid, SIGQUIT);
            kid.role = Role::old_generation;
        }
    }
}

void Loop::on_channel() {
    std::string why;
    const dv_handover::Answer answer = dv_handover::read_answer(channel_, why);
    if (answer == dv_handover::Answer::pending) return;
    waiter_.remove(channel_);
    close(channel_);
    channel_ = -1;
    const pid_t pid = std::exchange(candidate_, -1);
    if (answer == dv_handover::Answer::failed) {
        if (candidate_restarts_) {
            cm_log("Server", "Could not start the listening processes again: %s; trying again", why.c_str());
            retry_candidate_at_ = Clock::now() + kRestartDelay;
        } else {
            cm_log("Server", "Reload failed: %s; still serving the running configuration", why.c_str());
        }
        return;
    }
    retire_serving_generation();
    dv_handover::take_new_sockets();
    if (Kid* kid = find_kid(pid)) kid->role = Role::generation;
    none_serving_ = false;
    cm_log("Server", candidate_restarts_ ? "Listening processes started again" : "Reloaded the configuration");
}

// ---- The loop

bool Loop::finished(Clock::time_point now) const {
    if (!running) return true;
    return ending_ && (kids_.empty() || now >= end_by_);
}

int Loop::timeout(Clock::time_point now) const {
    int ms = kPollTimeoutMs;
    if (ending_) ms = std::min(ms, milliseconds_until(end_by_, now));
    for (int slot = 0; slot < listeners_wanted_; ++slot) {
        if (restart_due_[slot]) ms = std::min(ms, milliseconds_until(restart_at_[slot], now));
    }
    if (retry_candidate_at_ != Clock::time_point::max())
        ms = std::min(ms, milliseconds_until(retry_candidate_at_, now));
    return ms;
}

void Loop::run() {
    if (dv_handover::active()) {
        if (!dv_handover::report_ready()) return;
    } else {
        dv_conn::create();
        top_ = true;
    }
    // The orphans of the processes below this one are this one's to reap.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    dv_shed::prepare();
    sigfd_ = dv_signals::open();
    child_fd_ = dv_signals::open_child_ends();
    open_wait_set();
    start_first_generation();

    std::array<dv_wait::Event, kEventsPerWait> events{};
    while (true) {
        Clock::time_point now = Clock::now();
        if (finished(now)) return;
        const int ready = waiter_.wait(events.data(), kEventsPerWait, timeout(now));
        if (ready == -1) {
            if (errno == EINTR) continue;
            cm_log("Server", "Select failure: %s", std::strerror(errno));
            return;
        }
        bool exhausted = false;
        for (int k = 0; k < ready; ++k) {
            const dv_wait::Event& e = events[k];
            switch (e.kind) {
            case Kind::signal: on_signals(dv_signals::take(sigfd_)); break;
            case Kind::channel:
                if (channel_ == e.fd) on_channel();
                break;
            case Kind::socket:
                if (listening_ && accept_one(e.value) == Accepted::exhausted) exhausted = true;
                break;
            case Kind::kid: kid_ended(e); break;
            case Kind::child_ends: reap(); break;
            }
        }
        if (exhausted) back_off();
        now = Clock::now();
        if (now - swept_at_ >= kSweepEvery) {
            swept_at_ = now;
            // Without a signalfd, the children are reaped here.
            if (child_fd_ < 0) reap();
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>((now - kStoppedLimit).time_since_epoch());
            dv_conn::sweep(static_cast<int32_t>(seconds.count()));
        }
        start_due_listeners(now);
        if (none_serving_ && candidate_ < 0 && retry_candidate_at_ <= now) start_candidate(true);
    }
}

}  // namespace

void run() {
    Loop loop;
    loop.run();
    running = 0;  // the loop has ended (a module may also end it early)
}

}  // namespace dv_process
