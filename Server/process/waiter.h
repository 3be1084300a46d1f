// What a process of the server waits on: its signals, the ends of its
// children, the listening sockets, the channel of a reload, and a pidfd for every process it
// supervises. An epoll set, built as things come and go; each process has
// its own. Where none can be made (no descriptor left), a poll set of the
// fixed descriptors only, without pidfds.
#ifndef DV_WAITER_H
#define DV_WAITER_H

#include <poll.h>
#include <sys/types.h>

#include <array>
#include <cstdint>

#include "server.h"

namespace dv_wait {

// A pidfd for pid, readable once the process has ended; -1 when it is gone
// already or no descriptor is left.
int open_pidfd(pid_t pid);

enum class Kind : uint8_t { signal, channel, socket, kid, child_ends };

struct Event {
    Kind kind;
    int fd;
    int32_t value;  // a socket's index, or a process's pid
};

class Waiter {
public:
    Waiter() = default;
    ~Waiter() { close(); }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    // A new, empty set for this process; the set inherited from a parent is
    // let go first.
    void open();
    void close();
    // Whether pidfds can be waited on (an epoll set).
    bool tracks_processes() const { return epoll_fd_ >= 0; }
    // Adds fd; an exclusive one wakes one waiting process of those that
    // share it. False when it cannot be added.
    bool add(Kind kind, int fd, int32_t value, bool exclusive = false);
    void remove(int fd);
    // Waits at most timeout_ms; the number of events put in out, or -1.
    int wait(Event* out, int max, int timeout_ms);

private:
    static constexpr int kPollCapacity = DV_MAX_SOCKETS + 8;
    int epoll_fd_ = -1;
    bool polling_ = false;
    std::array<pollfd, kPollCapacity> poll_fds_{};
    std::array<Event, kPollCapacity> poll_meta_{};
    int poll_count_ = 0;
};

}  // namespace dv_wait

#endif
