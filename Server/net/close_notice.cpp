// The close notice: a blocked signal, a flag, and one wait that lets the
// signal in.
#include "close_notice.h"

#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

namespace dv {

namespace {

volatile sig_atomic_t given = 0;
pid_t parent = 0;
pid_t listener_pid = 0;
// The mask of the wait between requests: the process's own with the close
// signal let in, taken once when the notice is armed.
sigset_t wait_mask;
bool wait_mask_known = false;

void on_close_signal(int) { given = 1; }

}  // namespace

void close_notice_listener(pid_t listener) { listener_pid = listener; }

void close_notice_arm() {
    parent = listener_pid != 0 ? listener_pid : getppid();
    struct sigaction action {};
    action.sa_handler = on_close_signal;
    sigemptyset(&action.sa_mask);
    // Reads and writes that it interrupts go on; only the wait ends early.
    action.sa_flags = SA_RESTART;
    sigaction(kCloseSignal, &action, nullptr);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, kCloseSignal);
    sigset_t before;
    wait_mask_known = sigprocmask(SIG_BLOCK, &blocked, &before) == 0;
    if (wait_mask_known) {
        wait_mask = before;
        sigdelset(&wait_mask, kCloseSignal);
    }
    close_notice_rearm();
}

void close_notice_rearm() {
    prctl(PR_SET_PDEATHSIG, kCloseSignal);
    // The parent may have ended before the death signal was set.
    if (getppid() != parent) given = 1;
}

bool close_notice_given() { return given != 0; }

void close_notice_ignore() { std::signal(kCloseSignal, SIG_IGN); }

int close_notice_send_to_children(const int* keep, int keep_count) {
    const std::string path = "/proc/self/task/" + std::to_string(getpid()) + "/children";
    FILE* list = std::fopen(path.c_str(), "r");
    if (list == nullptr) return 0;
    int told = 0;
    long pid = 0;
    while (std::fscanf(list, "%ld", &pid) == 1) {
        if (std::find(keep, keep + keep_count, static_cast<int>(pid)) != keep + keep_count) continue;
        if (kill(static_cast<pid_t>(pid), kCloseSignal) == 0) ++told;
    }
    std::fclose(list);
    return told;
}

idle_result wait_for_next_request(int fd, int timeout_ms) {
    sigset_t open = wait_mask;
    if (!wait_mask_known) {
        sigprocmask(SIG_SETMASK, nullptr, &open);
        sigdelset(&open, kCloseSignal);
    }
    pollfd p{fd, POLLIN, 0};
    while (given == 0) {
        timespec limit{timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1000000L};
        const int ready = ppoll(&p, 1, &limit, &open);
        if (ready > 0) return idle_result::readable;
        if (ready == 0) return idle_result::timed_out;
        if (errno != EINTR) return idle_result::failed;
        // Another signal: the wait starts again, a little longer than asked
        // at worst.
    }
    return idle_result::notice;
}

}  // namespace dv
