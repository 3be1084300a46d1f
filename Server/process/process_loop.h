// The loop of the server's processes after start-up, shared by the files
// of its roles: process.cpp (a listening process: accepting, the 503,
// connection processes; and the loop itself), process_supervisor.cpp (a
// supervisor of listening processes, and the signals) and
// process_reload.cpp (the first process's reload). Not for other callers:
// process.h is the interface.
#ifndef DV_PROCESS_LOOP_H
#define DV_PROCESS_LOOP_H

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <ctime>
#include <vector>

#include "conn_table.h"
#include "connection.h"
#include "listen_settings.h"
#include "waiter.h"

namespace dv_process::loop {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using dv_wait::Kind;

inline constexpr int kPollTimeoutMs = 1000;
inline constexpr int kEventsPerWait = 64;
// When accept runs out of descriptors or memory, the pending connection
// stays ready; waiting a little keeps the loop from spinning on it.
inline constexpr long kBackoffNs = 50L * 1000 * 1000;
// After a failed fork, connections are answered 503 for this long before
// the next fork is tried.
inline constexpr auto kForkBackoff = 50ms;
// How long a process that is told to end waits for the processes it
// supervises (they end at once; this only bounds it).
inline constexpr auto kEndWait = 2s;
// The count is swept every second (see dv_conn::sweep).
inline constexpr auto kSweepEvery = 1s;
// A connection process stopped (by a signal) for longer than this is killed.
// A running one gives up on a client that makes no progress after as long.
inline constexpr std::chrono::seconds kStoppedLimit = dv::kSendTimeout;
// Children reaped before their places are given back in one go.
inline constexpr int kReapBatch = 64;
// Giving way at a cap: the records looked at in one go, how soon a look
// that found no slow head is made again, and how long a killed connection
// process is waited for (tries of a pause).
inline constexpr int kGiveWayBatch = 64;
inline constexpr auto kGiveWayLookEvery = 100ms;
inline constexpr int kGiveWayReapTries = 100;
inline constexpr long kGiveWayReapPauseNs = 1000L * 1000;
// A listening process that ends sooner than this after its start is started
// again only after kRestartDelay, so that one that cannot run does not spin.
inline constexpr auto kQuickEnd = 1s;
inline constexpr auto kRestartDelay = 1s;
// What a retiring listening process takes from each socket's queue before
// it ends.
inline constexpr int kDrainMax = 128;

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

inline bool out_of_resources(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

inline void back_off() {
    timespec pause{0, kBackoffNs};
    nanosleep(&pause, nullptr);
}

inline int milliseconds_until(Clock::time_point when, Clock::time_point now) {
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
    Clock::time_point fork_again_at_{};           // after a failed fork
    Clock::time_point none_to_give_way_until_{};  // a look found no slow head
    // Reload
    int channel_ = -1;
    pid_t candidate_ = -1;
    bool candidate_restarts_ = false;  // it replaces a generation that ended
    bool none_serving_ = false;        // that generation ended; one is being started
    Clock::time_point retry_candidate_at_ = Clock::time_point::max();
};

}  // namespace dv_process::loop

#endif
