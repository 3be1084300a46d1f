// Non-blocking sends with a bounded wait for room on the socket.
#include "response_send.h"

#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

namespace dv {

namespace {

// Linux moves at most this much in one sendfile call.
constexpr std::size_t kMaxSendfileChunk = 0x7ffff000;
// Copy buffer for streams that sendfile cannot read.
constexpr std::size_t kCopyBufferSize = 64 * 1024;
// Up to this size a file body is read and sent together with the head:
// fewer calls than sendfile needs, and one segment on the wire.
constexpr std::size_t kInlineFileBody = 16 * 1024;

// The bytes that this process has sent to its clients.
std::uint64_t g_sent = 0;

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// Waits until the transport takes more data; false when its time-out passes
// first. An error or hang-up counts as ready: the next write reports it.
bool wait_writable(const transport& out) {
    const int timeout = out.write_timeout_ms();
    for (;;) {
        const int ready = wait_for(out, POLLOUT, timeout);
        if (ready > 0) return true;
        if (ready < 0 && errno == EINTR) continue;
        return false;
    }
}

// Whether to try a failed call again: interrupted, or full and then
// writable in time.
bool retry(const transport& out, int err) { return err == EINTR || (would_block(err) && wait_writable(out)); }

bool copy_stream(transport& out, FILE* f, std::size_t len) {
    std::array<char, kCopyBufferSize> buf;
    while (len > 0) {
        const std::size_t got = std::fread(buf.data(), 1, std::min(len, buf.size()), f);
        if (got == 0) return true;  // the stream ended early
        if (!send_all(out, buf.data(), got)) return false;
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
bool copy_descriptor(transport& out, int fd, off_t at, std::size_t len) {
    std::array<unsigned char, kCopyBufferSize> buf;
    while (len > 0) {
        const ssize_t got = pread_all(fd, buf.data(), std::min(len, buf.size()), at);
        if (got <= 0) return got == 0;  // the file ended early, or cannot be read
        if (!send_all(out, buf.data(), static_cast<std::size_t>(got))) return false;
        at += got;
        len -= static_cast<std::size_t>(got);
    }
    return true;
}

// len bytes of fd from offset `at`, with sendfile.
bool send_file_range(transport& out, int fd, off_t at, std::size_t len) {
    off_t pos = at;
    while (len > 0) {
        const ssize_t sent = out.write_file(fd, &pos, std::min(len, kMaxSendfileChunk));
        if (sent > 0) {
            g_sent += static_cast<std::uint64_t>(sent);
            len -= static_cast<std::size_t>(sent);
            continue;
        }
        if (sent == 0) return true;  // the file is shorter than announced
        const int err = errno;
        if (err == EINVAL || err == ENOSYS) return copy_descriptor(out, fd, pos, len);
        if (!retry(out, err)) return false;
    }
    return true;
}

}  // namespace

std::uint64_t bytes_sent() { return g_sent; }

bool send_all(transport& out, const void* data, std::size_t len, unsigned flags) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        const ssize_t sent = out.write(p, len, flags | io_no_wait);
        if (sent < 0) {
            if (retry(out, errno)) continue;
            return false;
        }
        g_sent += static_cast<std::uint64_t>(sent);
        p += sent;
        len -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool send_all(transport& out, std::string_view head, const unsigned char* body, std::size_t len) {
    std::array<iovec, 2> iov{{{const_cast<char*>(head.data()), head.size()}, {const_cast<unsigned char*>(body), len}}};
    std::size_t first = 0;
    while (first < iov.size()) {
        ssize_t sent = out.write(iov.data() + first, static_cast<int>(iov.size() - first), io_no_wait);
        if (sent < 0) {
            if (retry(out, errno)) continue;
            return false;
        }
        g_sent += static_cast<std::uint64_t>(sent);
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

bool send_all(transport& out, std::string_view head, int fd, off_t at, std::size_t len) {
    if (len <= kInlineFileBody) {
        std::array<unsigned char, kInlineFileBody> buf;
        const ssize_t got = pread_all(fd, buf.data(), len, at);
        if (got >= 0) return send_all(out, head, buf.data(), static_cast<std::size_t>(got));
    }
    return send_all(out, head.data(), head.size(), io_more) && send_file_range(out, fd, at, len);
}

bool send_all(transport& out, std::string_view head, FILE* f, std::size_t len) {
    const int fd = fileno(f);
    const off_t start = fd < 0 ? -1 : ftello(f);
    if (start >= 0) return send_all(out, head, fd, start, len);
    return send_all(out, head.data(), head.size(), io_more) && copy_stream(out, f, len);
}

}  // namespace dv
