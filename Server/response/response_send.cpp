// Non-blocking sends with a bounded wait for room on the socket.
#include "response_send.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>

namespace dv {

namespace {

// Linux moves at most this much in one sendfile call.
constexpr std::size_t kMaxSendfileChunk = 0x7ffff000;
// Copy buffer for streams that sendfile cannot read.
constexpr std::size_t kCopyBufferSize = 64 * 1024;
// Up to this size a file body is read and sent together with the head:
// fewer calls than sendfile needs, and one segment on the wire.
constexpr std::size_t kInlineFileBody = 16 * 1024;
constexpr int kNoLimit = -1;
constexpr long kMillisPerSecond = 1000;
constexpr long kMicrosPerMilli = 1000;

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// The socket's send time-out in milliseconds for poll, or no limit.
int send_timeout_ms(int sock) {
    timeval tv{};
    socklen_t len = sizeof tv;
    if (getsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, &len) != 0) return kNoLimit;
    const long long ms = static_cast<long long>(tv.tv_sec) * kMillisPerSecond + tv.tv_usec / kMicrosPerMilli;
    if (ms <= 0) return tv.tv_usec > 0 ? 1 : kNoLimit;
    return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

// Waits until the socket takes more data; false when the time-out passes
// first. An error or hang-up counts as ready: the next send reports it.
bool wait_writable(int sock) {
    pollfd p{sock, POLLOUT, 0};
    const int timeout = send_timeout_ms(sock);
    for (;;) {
        const int ready = poll(&p, 1, timeout);
        if (ready > 0) return true;
        if (ready < 0 && errno == EINTR) continue;
        return false;
    }
}

// Whether to try a failed call again: interrupted, or full and then
// writable in time.
bool retry(int sock, int err) { return err == EINTR || (would_block(err) && wait_writable(sock)); }

// sendfile needs the socket itself in non-blocking mode; the previous mode
// comes back when the scope ends.
class nonblocking_scope {
public:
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

bool copy_stream(int sock, FILE* f, std::size_t len) {
    std::array<char, kCopyBufferSize> buf;
    while (len > 0) {
        const std::size_t got = std::fread(buf.data(), 1, std::min(len, buf.size()), f);
        if (got == 0) return true;  // the stream ended early
        if (!send_all(sock, buf.data(), got)) return false;
        len -= got;
    }
    return true;
}

// Up to len bytes at offset `at`; fewer when the file ends first, -1 when
// the descriptor cannot be read this way at all.
ssize_t pread_all(int fd, unsigned char* buf, std::size_t len, off_t at) {
    std::size_t got = 0;
    while (got < len) {
        const ssize_t n = pread(fd, buf + got, len - got, at + static_cast<off_t>(got));
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            if (got == 0) return -1;
            break;
        }
    }
    return static_cast<ssize_t>(got);
}

// len bytes of fd from offset `at` through a buffer, for a descriptor that
// sendfile cannot read.
bool copy_descriptor(int sock, int fd, off_t at, std::size_t len) {
    std::array<unsigned char, kCopyBufferSize> buf;
    while (len > 0) {
        const ssize_t got = pread_all(fd, buf.data(), std::min(len, buf.size()), at);
        if (got <= 0) return got == 0;  // the file ended early, or cannot be read
        if (!send_all(sock, buf.data(), static_cast<std::size_t>(got))) return false;
        at += got;
        len -= static_cast<std::size_t>(got);
    }
    return true;
}

// len bytes of fd from offset `at`, with sendfile.
bool send_file(int sock, int fd, off_t at, std::size_t len) {
    const nonblocking_scope nonblocking(sock);
    off_t pos = at;
    while (len > 0) {
        const ssize_t sent = sendfile(sock, fd, &pos, std::min(len, kMaxSendfileChunk));
        if (sent > 0) {
            len -= static_cast<std::size_t>(sent);
            continue;
        }
        if (sent == 0) return true;  // the file is shorter than announced
        const int err = errno;
        if (err == EINVAL || err == ENOSYS) return copy_descriptor(sock, fd, pos, len);
        if (!retry(sock, err)) return false;
    }
    return true;
}

}  // namespace

bool send_all(int sock, const void* data, std::size_t len, int flags) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        const ssize_t sent = send(sock, p, len, flags | MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (retry(sock, errno)) continue;
            return false;
        }
        p += sent;
        len -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool send_all(int sock, std::string_view head, const unsigned char* body, std::size_t len) {
    std::array<iovec, 2> iov{{{const_cast<char*>(head.data()), head.size()}, {const_cast<unsigned char*>(body), len}}};
    std::size_t first = 0;
    while (first < iov.size()) {
        msghdr msg{};
        msg.msg_iov = iov.data() + first;
        msg.msg_iovlen = iov.size() - first;
        ssize_t sent = sendmsg(sock, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (retry(sock, errno)) continue;
            return false;
        }
        while (first < iov.size() && static_cast<std::size_t>(sent) >= iov[first].iov_len) {
            sent -= static_cast<ssize_t>(iov[first].iov_len);
            ++first;
        }
        if (first < iov.size()) {
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + sent;
            iov[first].iov_len -= static_cast<std::size_t>(sent);
        }
    }
    return true;
}

bool send_all(int sock, std::string_view head, int fd, off_t at, std::size_t len) {
    if (len <= kInlineFileBody) {
        std::array<unsigned char, kInlineFileBody> buf;
        const ssize_t got = pread_all(fd, buf.data(), len, at);
        if (got >= 0) return send_all(sock, head, buf.data(), static_cast<std::size_t>(got));
    }
    return send_all(sock, head.data(), head.size(), MSG_MORE) && send_file(sock, fd, at, len);
}

bool send_all(int sock, std::string_view head, FILE* f, std::size_t len) {
    const int fd = fileno(f);
    const off_t start = fd < 0 ? -1 : ftello(f);
    if (start >= 0) return send_all(sock, head, fd, start, len);
    return send_all(sock, head.data(), head.size(), MSG_MORE) && copy_stream(sock, f, len);
}

}  // namespace dv
