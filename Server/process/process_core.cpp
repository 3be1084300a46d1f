// What every process of the server holds: its wait set, its signals' and
// children's descriptors, the processes it watches, and the reaping of its
// children (a connection process never touches the shared count; its
// listener gives its place back, see process.cpp).
#include "process_core.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

#include "cm_log.h"
#include "conn_table.h"
#include "signals.h"

namespace dv_process::loop {

namespace {

// Children reaped before their places are given back in one go.
constexpr int kReapBatch = 64;

}  // namespace

void Core::open_signals() {
    sigfd_ = dv_signals::open();
    child_fd_ = dv_signals::open_child_ends();
}

void Core::open_wait_set() {
    waiter_.open();
    waiter_.add(Kind::signal, sigfd_, 0);
    if (child_fd_ >= 0) waiter_.add(Kind::child_ends, child_fd_, 0);
}

void Core::reap() {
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

// ---- Watched processes

Kid* Core::find_kid(pid_t pid) {
    for (Kid& kid : kids_) {
        if (kid.pid == pid) return &kid;
    }
    return nullptr;
}

bool Core::add_kid(pid_t pid, Role role, int slot) {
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

void Core::unwatch(int fd) {
    waiter_.remove(fd);
    close(fd);
}

void Core::erase_kid(const Kid* kid) { kids_.erase(kids_.begin() + (kid - kids_.data())); }

void Core::forward(int signo) {
    for (const Kid& kid : kids_) {
        if (kid.role != Role::keeper) {
            kill(kid.pid, signo);
        } else if (signo == SIGTERM || signo == SIGQUIT) {
            kill(kid.pid, SIGTERM);  // it ends with the server, however that ends
        } else if (signo == SIGUSR1) {
            kill(kid.pid, SIGUSR1);  // it writes to the same log
        }
    }
}

// ---- Held descriptors

void Core::hold(Kind kind, int fd) {
    held_.push_back(fd);
    waiter_.add(kind, fd, 0);
}

void Core::let_go(int fd) {
    waiter_.remove(fd);
    close(fd);
    held_.erase(std::remove(held_.begin(), held_.end(), fd), held_.end());
}

// ---- Forks

void Core::forget_parent() {
    for (const Kid& kid : kids_) close(kid.pidfd);
    kids_.clear();
    for (const int fd : held_) close(fd);
    held_.clear();
}

void Core::close_for_connection() {
    waiter_.close();
    if (sigfd_ >= 0) close(sigfd_);
    if (child_fd_ >= 0) close(child_fd_);
    for (const int fd : held_) close(fd);
    for (const Kid& kid : kids_) close(kid.pidfd);
}

}  // namespace dv_process::loop
