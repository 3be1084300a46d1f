// The transport under a connection: every byte the server reads from or
// writes to a client goes through one of these. The plain one is a socket;
// a secure one would sit in its place, and nothing above it would change.
#ifndef DV_BYTE_TRANSPORT_H
#define DV_BYTE_TRANSPORT_H

#include <poll.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>

namespace dv {

// How a read or write behaves: by default it waits as the descriptor does
// (a blocking socket blocks); `no_wait` returns at once with EAGAIN instead,
// and `more` says that further bytes follow at once (MSG_MORE). A read with
// `peek` leaves the bytes to be read again (MSG_PEEK); one with `discard`
// drops them, and on TCP copies none into the buffer (MSG_TRUNC).
enum io_flags : unsigned {
    io_default = 0,
    io_no_wait = 1u << 0,
    io_more = 1u << 1,
    io_peek = 1u << 2,
    io_discard = 1u << 3,
};

class transport {
public:
    virtual ~transport() = default;

    // The descriptor that poll waits on.
    virtual int descriptor() const = 0;
    // recv's contract: bytes read, 0 at the end, -1 with errno.
    virtual ssize_t read(void* data, std::size_t len, unsigned flags) = 0;
    // send's and sendmsg's contract: bytes taken, -1 with errno; a peer
    // that has gone raises no SIGPIPE.
    virtual ssize_t write(const void* data, std::size_t len, unsigned flags) = 0;
    virtual ssize_t write(const iovec* parts, int count, unsigned flags) = 0;
    // sendfile's contract, never waiting: up to len bytes of fd from *pos,
    // which moves on. -1 with EINVAL when this transport cannot send a file
    // that way (the caller copies through a buffer).
    virtual ssize_t write_file(int fd, off_t* pos, std::size_t len) = 0;
    // The longest wait for room to write, in milliseconds; -1 for none.
    virtual int write_timeout_ms() const = 0;
    // No more bytes go out; the peer sees the end of the stream.
    virtual int shutdown_write() = 0;
    // Whether bytes that arrived are still unread (false when unknown).
    virtual bool input_pending() const = 0;
    // Whether bytes are ready to read that the descriptor does not show:
    // a secure transport's decrypted bytes that the last read left over,
    // or the records it read ahead.
    virtual bool buffered_input() const { return false; }

protected:
    transport() = default;
    transport(const transport&) = default;
    transport& operator=(const transport&) = default;
};

// The plain transport: a connected socket, used as it is.
class socket_transport final : public transport {
public:
    explicit socket_transport(int fd) noexcept : fd_(fd) {}

    int descriptor() const override { return fd_; }
    ssize_t read(void* data, std::size_t len, unsigned flags) override;
    ssize_t write(const void* data, std::size_t len, unsigned flags) override;
    ssize_t write(const iovec* parts, int count, unsigned flags) override;
    ssize_t write_file(int fd, off_t* pos, std::size_t len) override;
    // The socket's send time-out (SO_SNDTIMEO).
    int write_timeout_ms() const override;
    int shutdown_write() override;
    bool input_pending() const override;

private:
    int fd_;
};

// Waits until the transport's descriptor is ready for `events` (poll's),
// at most timeout_ms (-1: no limit): poll's revents, 0 once the time is
// over, -1 on failure (EINTR after a signal).
inline int wait_for(const transport& t, short events, int timeout_ms) {
    if ((events & POLLIN) != 0 && t.buffered_input()) return POLLIN;
    pollfd p{t.descriptor(), events, 0};
    const int ready = poll(&p, 1, timeout_ms);
    return ready > 0 ? p.revents : ready;
}

}  // namespace dv

#endif
