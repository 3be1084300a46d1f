// What every process of the server holds after start-up, whatever its
// roles (process.cpp runs them): the one wait set, the descriptors that
// tell of signals and of the ends of children, the processes it watches
// through pidfds, and the reaping of its children. The roles
// (process_listener.h, process_supervisor.h, process_reload.h) work over
// it; none holds another's state. Not for other callers: process.h is the
// interface.
#ifndef DV_PROCESS_CORE_H
#define DV_PROCESS_CORE_H

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <vector>

#include "waiter.h"

namespace dv_process::loop {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using dv_wait::Kind;

// A listening process that ends sooner than this after its start is started
// again only after kRestartDelay, so that one that cannot run does not spin;
// a reload that could not be started is tried again after as long.
inline constexpr auto kQuickEnd = 1s;
inline constexpr auto kRestartDelay = 1s;
// When accept runs out of descriptors or memory, the pending connection
// stays ready; waiting a little keeps the loop from spinning on it.
inline constexpr long kBackoffNs = 50L * 1000 * 1000;

inline void back_off() {
    timespec pause{0, kBackoffNs};
    nanosleep(&pause, nullptr);
}

inline int milliseconds_until(Clock::time_point when, Clock::time_point now) {
    if (when <= now) return 0;
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count()) + 1;
}

// What a watched process is to this one: a listening process it
// supervises, the listening processes of a configuration (a generation:
// the one serving, an old one ending) or a new server not yet ready.
// The keeper of the ACME storage is watched too, to be started again if it
// ends; it takes no part in the listeners' signals.
enum class Role { listener, generation, old_generation, candidate, keeper };

// A process this one watches, and the pidfd that tells of its end.
struct Kid {
    pid_t pid;
    int pidfd;
    Role role;
    int slot;  // a listener's place among ListenProcesses
    Clock::time_point started;
};

class Core {
public:
    Core() = default;
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // The signalfd and the child-end descriptor, opened once by the first
    // process of a server; a forked listening process keeps them.
    void open_signals();
    // A new wait set for this process, with the signals and the ends of
    // children in it (a listening process forked from a supervisor makes
    // its own: the parent's set is the parent's).
    void open_wait_set();

    dv_wait::Waiter& waiter() { return waiter_; }
    int signal_fd() const { return sigfd_; }
    // Without a child-end descriptor the loop reaps on its sweep.
    bool reaps_on_signal() const { return child_fd_ >= 0; }

    // Reaps every child that has ended and gives the places of those that
    // were connection processes back; notes which are stopped and which run
    // again.
    void reap();

    // ---- Watched processes
    std::vector<Kid>& kids() { return kids_; }
    bool watches_none() const { return kids_.empty(); }
    Kid* find_kid(pid_t pid);
    // Watches pid; one that cannot be watched is told to end (false).
    bool add_kid(pid_t pid, Role role, int slot);
    // Stops watching the process whose pidfd is fd; its record stays.
    void unwatch(int fd);
    void erase_kid(const Kid* kid);
    void forward(int signo);

    // A descriptor of a role's own that no process forked from this one
    // may keep (the reload's channel): put in the wait set, and closed by
    // let_go or in a forked process.
    void hold(Kind kind, int fd);
    void let_go(int fd);

    // In a new listening process: the parent's watched processes and held
    // descriptors are the parent's.
    void forget_parent();
    // In a new connection process: nothing of the server's own is kept.
    void close_for_connection();

private:
    dv_wait::Waiter waiter_;
    int sigfd_ = -1;
    int child_fd_ = -1;  // tells that some child has ended
    std::vector<Kid> kids_;
    std::vector<int> held_;
};

}  // namespace dv_process::loop

#endif
