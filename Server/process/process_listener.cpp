// The listening role: accepting, the 503 at a cap or when forks fail, and
// the connection process. A listening process reaps its connection
// processes (SIGCHLD, read from a signalfd, then waitpid: process_core.cpp)
// and gives their places in the shared count back: a connection process
// never touches the count, since it may run as a site's own user, who may
// stop or kill it at any moment.
#include "process_listener.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "access_log.h"
#include "byte_transport.h"
#include "close_notice.h"
#include "cm_log.h"
#include "connection.h"
#include "dv_config.h"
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
#include "waiter.h"

namespace dv_process::loop {

namespace {

// After a failed fork, connections are answered 503 for this long before
// the next fork is tried.
constexpr auto kForkBackoff = 50ms;
// Giving way at a cap: the records looked at in one go, how soon a look
// that found no slow head is made again, and how long a killed connection
// process is waited for (tries of a pause).
constexpr int kGiveWayBatch = 64;
constexpr auto kGiveWayLookEvery = 100ms;
constexpr int kGiveWayReapTries = 100;
constexpr long kGiveWayReapPauseNs = 1000L * 1000;
constexpr uint64_t kMsPerSecond = 1000;
// What a retiring listening process takes from each socket's queue before
// it ends.
constexpr int kDrainMax = 128;

bool out_of_resources(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

void Listener::listen(bool on) {
    if (on == listening_) return;
    listening_ = on;
    dv_wait::Waiter& waiter = core_.waiter();
    for (int i = 0; i < sockcount; ++i) {
        if (on) {
            waiter.add(Kind::socket, sockets[i], i, true);
        } else {
            waiter.remove(sockets[i]);
        }
    }
}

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

[[noreturn]] void Listener::serve_in_child(int conn, int index, const peer_address& from) {
    // Until its head is read, it may give way to a new connection at a cap.
    dv_head::mark_waiting();
    const uint64_t slot = config.ports[index];
    sockaddr_storage peer{};
    std::memcpy(&peer, &from, sizeof from);
    dv::close_listeners();
    core_.close_for_connection();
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
dv_conn::Admission Listener::admit(const dv_conn::client_key& client, int max_per_client) {
    const dv_listen::Settings& caps = dv_listen::settings;
    dv_conn::Admission admission = dv_conn::admit(client, caps.max_connections, max_per_client);
    const bool over = admission == dv_conn::Admission::over_total || admission == dv_conn::Admission::over_client;
    if (!over) return admission;
    core_.reap();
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
dv_conn::Admission Listener::admit_kept(const dv_conn::client_key& client, int max_per_client,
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
bool Listener::give_way(const dv_conn::client_key& client, dv_conn::Admission over) {
    const dv_listen::Settings& caps = dv_listen::settings;
    const Clock::time_point now = Clock::now();
    if (caps.head_grace <= 0 || now < none_to_give_way_until_) return false;
    // How long each has waited, in ms: a first head since its process
    // started, a kept connection's later head since its first bytes came.
    const auto hz = static_cast<uint64_t>(dv_head::ticks_per_second());
    const uint64_t now_ticks = dv_head::now_ticks();
    const uint64_t now_ms = dv_idle::now_ms();
    const dv_conn::client_key* only = over == dv_conn::Admission::over_client ? &client : nullptr;
    pid_t victim = -1;
    uint64_t victim_waited = static_cast<uint64_t>(caps.head_grace) * kMsPerSecond;
    std::array<pid_t, kGiveWayBatch> batch{};
    const int records = dv_conn::total();
    for (int from = 0; from < records; from += kGiveWayBatch) {
        const int n = dv_conn::pids(from, only, batch.data(), kGiveWayBatch);
        for (int k = 0; k < n; ++k) {
            uint64_t started = 0;
            if (!dv_head::waiting_since(batch[k], started)) continue;
            const uint64_t later = dv_idle::reading_head_since(batch[k]);
            uint64_t waited = 0;
            if (later != 0) {
                waited = now_ms > later ? now_ms - later : 0;
            } else {
                waited = now_ticks > started ? (now_ticks - started) * kMsPerSecond / hz : 0;
            }
            if (waited > victim_waited) {
                victim = batch[k];
                victim_waited = waited;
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

// Answers the accepted connection conn on listener i with the 503 page,
// closes it and logs it (in the access log without -v: one write, and no
// fork); out of the accepting function's frame.
[[gnu::noinline]] void shed(int conn, int i, const peer_address& client) {
    dv::socket_transport to(conn);
    const std::size_t page = dv_shed::answer(to, i);
    close_socket(conn);
    dv_access::log_shed(client.any, dv::slot_port(config.ports[i]), page);
}

// The over-cap line for one client, out of the accepting function's frame.
[[gnu::noinline]] void log_over_client(const peer_address& peer, int cap) {
    sockaddr_storage client{};
    std::memcpy(&client, &peer, sizeof peer);
    cm_log("Server", "%s is over the cap of %d connection processes per client: answered 503",
           dv::address_text(client).c_str(), cap);
}

Accepted Listener::accept_one(int i) {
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

// A port that no other process listens on drops nothing it had taken in.
void Listener::drain() {
    for (int i = 0; i < sockcount; ++i) {
        for (int n = 0; n < kDrainMax; ++n) {
            const Accepted a = accept_one(i);
            if (a == Accepted::none) break;
            if (a == Accepted::exhausted) back_off();
        }
    }
}

}  // namespace dv_process::loop
