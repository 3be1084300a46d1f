// The loop of every process of the server after start-up, and the
// listening role. One loop runs all roles, so that a process forked to
// listen simply changes its role and goes on in the same loop; the
// supervisor's and the reload's parts are in process_supervisor.cpp and
// process_reload.cpp (process_loop.h declares the loop). The loop writes nothing per connection but its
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

#include "process_loop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/resource.h>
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

#include "acme_keeper.h"
#include "access_log.h"
#include "byte_transport.h"
#include "close_notice.h"
#include "cm_log.h"
#include "conn_table.h"
#include "connection.h"
#include "dv_config.h"
#include "handover.h"
#include "head_wait.h"
#include "http.h"
#include "idle_board.h"
#include "keepalive_settings.h"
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

namespace dv_process::loop {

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

// The address space of a connection process: MaxConnectionMemory. Not in
// a build with AddressSanitizer, whose shadow memory is terabytes of
// address space.
void limit_memory() {
#ifndef __SANITIZE_ADDRESS__
    const int mib = dv_listen::settings.max_connection_memory;
    if (mib <= 0) return;
    const rlim_t bytes = static_cast<rlim_t>(mib) << 20;
    const rlimit limit{bytes, bytes};
    setrlimit(RLIMIT_AS, &limit);
#endif
}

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
    limit_memory();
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
    const auto over_a_cap = [](dv_conn::Admission a) {
        return a == dv_conn::Admission::over_total || a == dv_conn::Admission::over_client;
    };
    if (!over_a_cap(admission)) return admission;
    // Idle kept connections give way first, then slow heads.
    admission = admit_kept(client, max_per_client, admission);
    if (!over_a_cap(admission) || !give_way(client, admission)) return admission;
    return dv_conn::admit(client, caps.max_connections, max_per_client);
}

// At a cap with connections kept, the longest-idle one under it is asked to
// close, and the new one is served in its stead; one signal, no fork.
dv_conn::Admission Loop::admit_kept(const dv_conn::client_key& client, int max_per_client,
                                    dv_conn::Admission admission) {
    if (!dv_keepalive::settings.enabled) return admission;
    const dv_listen::Settings& caps = dv_listen::settings;
    pid_t yielding = 0;
    const dv_conn::Admission instead =
        dv_conn::admit_in_place_of_idle(client, caps.max_connections, max_per_client, yielding);
    if (yielding > 0) {
        kill(yielding, dv::kCloseSignal);
        cm_log("Server", "At a cap: the idle connection of process %d gives way", static_cast<int>(yielding));
    }
    return instead;
}

// At a cap: the connection that has waited longest for its request head,
// and longer than HeadGrace, gives way (it is killed, and reaped here when
// it is this process's). Over the per-client cap, only one of the same
// client. True when a place may have come free.
bool Loop::give_way(const dv_conn::client_key& client, dv_conn::Admission over) {
    const dv_listen::Settings& caps = dv_listen::settings;
    const Clock::time_point now = Clock::now();
    if (caps.head_grace <= 0 || now < none_to_give_way_until_) return false;
    const uint64_t latest_start = dv_head::now_ticks() - static_cast<uint64_t>(caps.head_grace) *
                                                             static_cast<uint64_t>(dv_head::ticks_per_second());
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
        // Before the first listening process: the keeper holds none of
        // their sockets, and they never hold the keeper's channel.
        dv_acme::start_keeper();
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
            const auto seconds =
                std::chrono::duration_cast<std::chrono::seconds>((now - kStoppedLimit).time_since_epoch());
            dv_conn::sweep(static_cast<int32_t>(seconds.count()));
        }
        start_due_listeners(now);
        if (none_serving_ && candidate_ < 0 && retry_candidate_at_ <= now) start_candidate(true);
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
