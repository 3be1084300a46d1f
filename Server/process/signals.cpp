// Blocking the server's signals and reading them from a signalfd.
#include "signals.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "cm_log.h"

namespace dv_signals {

namespace {

// Both the blocked mask and the signalfd are built from this list. A signal added here also needs
// a case in event_of, or take reads it and reports nothing.
constexpr int kSignals[] = {SIGTERM, SIGINT, SIGUSR1, SIGHUP, SIGQUIT};

sigset_t original_mask;
bool blocked = false;

sigset_t server_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signo : kSignals) sigaddset(&set, signo);
    return set;
}

unsigned event_of(int signo) {
    switch (signo) {
    case SIGTERM:
    case SIGINT: return kStop;
    case SIGUSR1: return kReopen;
    case SIGHUP: return kReload;
    case SIGQUIT: return kRetire;
    default: return 0;
    }
}

}  // namespace

void block() {
    // A second pass would save the already blocked mask as the original, and restore_mask would
    // then unblock nothing.
    if (blocked) return;
    const sigset_t set = server_signals();
    sigprocmask(SIG_BLOCK, &set, &original_mask);
    blocked = true;
}

int open() {
    block();
    const sigset_t set = server_signals();
    const int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) {
        cm_log("Server", "Could not read signals: %s", std::strerror(errno));
        // Blocked signals that no descriptor reads would stay pending, SIGTERM included. Clearing
        // the flag as well lets a later block() start afresh.
        restore_mask();
        blocked = false;
    }
    return fd;
}

int open_child_ends() {
    // Default action (and no SA_NOCLDSTOP): a child's end and its stops are
    // both reported.
    struct sigaction report {};
    // Start-up ignores SIGCHLD, and while it is ignored the kernel reaps children itself and
    // leaves waitpid no status.
    report.sa_handler = SIG_DFL;
    sigemptyset(&report.sa_mask);
    sigaction(SIGCHLD, &report, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    return signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

void drain(int fd) {
    signalfd_siginfo info[8];
    // Ends on the error a non-blocking descriptor gives once it is empty; a blocking one would
    // hang here.
    while (read(fd, info, sizeof info) > 0) {}
}

unsigned take(int fd) {
    // Repeats merge into one bit: SIGTERM and SIGHUP waiting together give 2 | 8 = 10.
    unsigned events = 0;
    signalfd_siginfo info[16];
    for (;;) {
        const ssize_t n = read(fd, info, sizeof info);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (size_t i = 0; i < static_cast<size_t>(n) / sizeof info[0]; ++i)
            events |= event_of(static_cast<int>(info[i].ssi_signo));
    }
    return events;
}

// Needs an earlier block() to have saved the mask. It leaves the blocked flag set, so block() does
// nothing afterwards.
void restore_mask() { sigprocmask(SIG_SETMASK, &original_mask, nullptr); }

}  // namespace dv_signals
