// A supervisor's side of the loop: the listening processes it forks and
// watches through pidfds, starting another when one ends, and the signals
// that every process of the server acts on.
#include "process_loop.h"

#include <sys/prctl.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "access_log.h"
#include "cm_log.h"
#include "conn_table.h"
#include "signals.h"
#include "startup.h"

namespace dv_process::loop {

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

}  // namespace dv_process::loop
