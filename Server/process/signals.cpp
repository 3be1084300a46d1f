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
        restore_mask();
        blocked = false;
    }
    return fd;
}

int open_child_ends() {
    struct sigaction reap {};
    reap.sa_handler = SIG_DFL;
    reap.sa_flags = SA_NOCLDWAIT;
    sigemptyset(&reap.sa_mask);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    const int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) {
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
        reap.sa_handler = SIG_IGN;
        reap.sa_flags = 0;
    }
    sigaction(SIGCHLD, &reap, nullptr);
    return fd;
}

bool child_ended(int fd) {
    bool ended = false;
    signalfd_siginfo info[8];
    while (read(fd, info, sizeof info) > 0) ended = true;
    return ended;
}

unsigned take(int fd) {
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

void restore_mask() { sigprocmask(SIG_SETMASK, &original_mask, nullptr); }

}  // namespace dv_signals
