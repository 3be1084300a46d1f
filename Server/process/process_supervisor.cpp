// The supervising role: the listening processes it forks, and another
// started when one ends.
#include "process_supervisor.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "close_notice.h"
#include "cm_log.h"
#include "conn_table.h"
#include "keepalive_settings.h"

namespace dv_process::loop {

// Forks a listening process for each slot below wanted_ and plans another when one ends.
// fork_listener and listener_ended fill the plan in restart_due_ and restart_at_, start_due
// carries it out and timeout shortens the wait to it. True means the caller is now the child.
bool Supervisor::fork_listener(int slot) {
    const pid_t parent = getpid();
    cm_flush_log();
    const pid_t pid = fork();
    if (pid == 0) {
        // A listening process ends with the process that supervises it.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // Had the parent ended before prctl took effect, no signal would come; the changed parent
        // pid shows it.
        if (getppid() != parent) _exit(0);
        if (dv_keepalive::settings.enabled) dv::close_notice_listener(getpid());
        dv_conn::renew_self();
        return true;
    }
    if (pid < 0 || !core_.add_kid(pid, Role::listener, slot)) {
        if (pid < 0) cm_log("Server", "Fork failure: %s", std::strerror(errno));
        restart_due_[slot] = true;
        restart_at_[slot] = Clock::now() + kRestartDelay;
    }
    return false;
}

bool Supervisor::start() {
    for (int slot = 0; slot < wanted_; ++slot) {
        // The child must leave the loop at once, or it would fork the remaining slots itself.
        if (fork_listener(slot)) return true;
    }
    return false;
}

bool Supervisor::start_due(Clock::time_point now) {
    for (int slot = 0; slot < wanted_; ++slot) {
        if (!restart_due_[slot] || restart_at_[slot] > now) continue;
        // Cleared before the fork, because a failed one sets it again.
        restart_due_[slot] = false;
        if (fork_listener(slot)) return true;
    }
    return false;
}

void Supervisor::listener_ended(const Kid& ended, Clock::time_point now) {
    if (ended.slot >= wanted_) return;
    cm_log("Server", "Listening process %d ended unexpectedly; starting another", static_cast<int>(ended.pid));
    restart_due_[ended.slot] = true;
    // One that ended 0.3 s after its start waits 1 s; one that ran 5 s is due at once.
    restart_at_[ended.slot] = now - ended.started < kQuickEnd ? now + kRestartDelay : now;
}

void Supervisor::retire() {
    wanted_ = 0;
    restart_due_.fill(false);
}

int Supervisor::timeout(Clock::time_point now, int ms) const {
    for (int slot = 0; slot < wanted_; ++slot) {
        // Rounded up: 250 ms left gives 251, so the wait does not end just short of the restart.
        if (restart_due_[slot]) ms = std::min(ms, milliseconds_until(restart_at_[slot], now));
    }
    return ms;
}

}  // namespace dv_process::loop
