// The wait set of one process of the server.
#include "waiter.h"

#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cm_log.h"

namespace dv_wait {

namespace {

// An epoll entry carries what it is, its descriptor and a value.
uint64_t pack(Kind kind, int fd, int32_t value) {
    // The kind takes the top 8 bits, the descriptor the next 24 and the value the low 32: a socket
    // (kind 2) on descriptor 5 with value 3 becomes 0x0200000500000003. The unsigned casts keep a
    // negative value from spilling its sign into the upper fields.
    return (static_cast<uint64_t>(kind) << 56) | (static_cast<uint64_t>(static_cast<uint32_t>(fd) & 0xFFFFFFu) << 32) |
           static_cast<uint32_t>(value);
}

Event unpack(uint64_t data) {
    return Event{static_cast<Kind>(data >> 56), static_cast<int>((data >> 32) & 0xFFFFFFu),
                 static_cast<int32_t>(static_cast<uint32_t>(data))};
}

}  // namespace

int open_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

void Waiter::open() {
    // After a fork the inherited descriptor still refers to the parent's set, and changes made
    // through it would change what the parent waits on.
    close();
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    polling_ = epoll_fd_ < 0;
    if (polling_) cm_log("Server", "Could not make a wait set: %s; waiting with poll", std::strerror(errno));
}

void Waiter::close() {
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
    epoll_fd_ = -1;
    polling_ = false;
    poll_count_ = 0;
}

bool Waiter::add(Kind kind, int fd, int32_t value, bool exclusive) {
    if (fd < 0) return false;
    if (!polling_) {
        epoll_event ev{};
        ev.events = EPOLLIN | (exclusive ? EPOLLEXCLUSIVE : 0u);
        ev.data.u64 = pack(kind, fd, value);
        return epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0;
    }
    // Pidfds are refused here, in line with tracks_processes, which is false in this mode.
    if (kind == Kind::kid || poll_count_ >= kPollCapacity) return false;
    poll_fds_[poll_count_] = pollfd{fd, POLLIN, 0};
    poll_meta_[poll_count_] = Event{kind, fd, value};
    poll_count_++;
    return true;
}

void Waiter::remove(int fd) {
    if (!polling_) {
        // Call this before closing fd: the entry lives as long as another process holds a copy of
        // the same open file, and would go on reporting.
        if (epoll_fd_ >= 0) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
        return;
    }
    for (int i = 0; i < poll_count_; ++i) {
        if (poll_fds_[i].fd != fd) continue;
        // The last entry fills the gap, so order is not kept; both arrays must move together to
        // stay matched by index.
        poll_fds_[i] = poll_fds_[poll_count_ - 1];
        poll_meta_[i] = poll_meta_[poll_count_ - 1];
        poll_count_--;
        return;
    }
}

int Waiter::wait(Event* out, int max, int timeout_ms) {
    if (!polling_) {
        epoll_event events[64];
        // Entries are level-triggered, so what does not fit in this round is reported by the next
        // call.
        const int n = epoll_wait(epoll_fd_, events, std::min(max, 64), timeout_ms);
        for (int i = 0; i < n; ++i) out[i] = unpack(events[i].data.u64);
        return n;
    }
    const int ready = poll(poll_fds_.data(), static_cast<nfds_t>(poll_count_), timeout_ms);
    if (ready <= 0) return ready;
    int n = 0;
    for (int i = 0; i < poll_count_ && n < max; ++i) {
        // Errors and hang-ups count as well as input, as they do with epoll.
        if (poll_fds_[i].revents != 0) out[n++] = poll_meta_[i];
    }
    return n;
}

}  // namespace dv_wait
