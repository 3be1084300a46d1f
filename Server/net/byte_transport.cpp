// The plain transport over a connected socket.
#include "byte_transport.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <climits>

namespace dv {

namespace {

constexpr int kNoLimit = -1;
constexpr long kMillisPerSecond = 1000;
constexpr long kMicrosPerMilli = 1000;

// MSG_NOSIGNAL is set on each send, so a peer that has gone shows as an EPIPE error and not as a
// signal that would end the process.
int send_flags(unsigned flags) {
    int out = MSG_NOSIGNAL;
    if ((flags & io_no_wait) != 0) out |= MSG_DONTWAIT;
    if ((flags & io_more) != 0) out |= MSG_MORE;
    return out;
}

// sendfile waits on a blocking socket; for the call, the socket is made
// non-blocking, and its mode comes back afterwards.
class nonblocking_scope {
public:
    // When F_GETFL fails, flags_ is negative and the mode is neither changed nor restored. A
    // socket that is already non-blocking is left alone too: changed_ is true only for a switch
    // that this object made.
    explicit nonblocking_scope(int sock) : sock_(sock), flags_(fcntl(sock, F_GETFL)) {
        if (flags_ >= 0 && (flags_ & O_NONBLOCK) == 0) changed_ = fcntl(sock_, F_SETFL, flags_ | O_NONBLOCK) == 0;
    }
    ~nonblocking_scope() {
        if (changed_) (void)fcntl(sock_, F_SETFL, flags_);
    }
    nonblocking_scope(const nonblocking_scope&) = delete;
    nonblocking_scope& operator=(const nonblocking_scope&) = delete;

private:
    int sock_;
    int flags_;
    bool changed_ = false;
};

}  // namespace

ssize_t socket_transport::read(void* data, std::size_t len, unsigned flags) {
    int recv_flags = 0;
    if ((flags & io_no_wait) != 0) recv_flags |= MSG_DONTWAIT;
    if ((flags & io_peek) != 0) recv_flags |= MSG_PEEK;
    if ((flags & io_discard) != 0) recv_flags |= MSG_TRUNC;
    return recv(fd_, data, len, recv_flags);
}

ssize_t socket_transport::write(const void* data, std::size_t len, unsigned flags) {
    return send(fd_, data, len, send_flags(flags));
}

ssize_t socket_transport::write(const iovec* parts, int count, unsigned flags) {
    msghdr msg{};
    // sendmsg only reads the vector, but msghdr declares the pointer without const.
    msg.msg_iov = const_cast<iovec*>(parts);
    msg.msg_iovlen = static_cast<std::size_t>(count);
    return sendmsg(fd_, &msg, send_flags(flags));
}

ssize_t socket_transport::write_file(int fd, off_t* pos, std::size_t len) {
    // Lives until the return, so the old mode comes back after sendfile has run. With the socket's
    // buffer full, the call gives -1 with EAGAIN.
    const nonblocking_scope nonblocking(fd_);
    return sendfile(fd_, fd, pos, len);
}

int socket_transport::write_timeout_ms() const {
    timeval tv{};
    socklen_t len = sizeof tv;
    if (getsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, &len) != 0) return kNoLimit;
    const long long ms = static_cast<long long>(tv.tv_sec) * kMillisPerSecond + tv.tv_usec / kMicrosPerMilli;
    // A zero time-out means no limit to the kernel. One below a millisecond also divides down to
    // 0, so 500 microseconds becomes 1 ms here; 30 seconds gives 30000.
    if (ms <= 0) return tv.tv_usec > 0 ? 1 : kNoLimit;
    return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

int socket_transport::shutdown_write() { return shutdown(fd_, SHUT_WR); }

// A failed query counts as pending input, so connection::finish then drains before it closes.
bool socket_transport::input_pending() const {
    int pending = 0;
    return !(ioctl(fd_, FIONREAD, &pending) == 0 && pending == 0);
}

}  // namespace dv
