// One accepted connection inside its connection process: the descriptor,
// the transport every byte goes through, the read buffer, the client's
// address, the listening port it came in on, and its time limits.
#ifndef DV_CONNECTION_H
#define DV_CONNECTION_H

#include <sys/socket.h>

#include <chrono>
#include <cstddef>

#include "byte_transport.h"

namespace dv {

// A client that stops reading is dropped after this long without progress.
inline constexpr std::chrono::seconds kSendTimeout{30};
// After the response, what the client still sends is read and dropped for at
// most this long and this much, so that unread bytes never turn the close
// into a reset that destroys the response on its way.
inline constexpr std::chrono::milliseconds kDrainTime{2000};
inline constexpr std::size_t kDrainBytes = std::size_t{64} << 20;
// The connection's read buffer: one read takes at most this much.
inline constexpr std::size_t kReadBufferSize = 512;

// What the end of the request told about the client's further sending.
enum class client_input {
    // The request was complete and announced no body: nothing more is due.
    complete,
    // A body, a bad request or anything else: more bytes may be on the way.
    may_follow,
};

// The listening slot a connection came in on: the port the request handler
// and the pages are told of, and the slot's flags (the ssl flag).
struct listen_slot {
    int port = 0;
    bool ssl = false;
};

// The time limits of one connection's requests.
struct deadlines {
    int read_timeout_ms;  // longest silence before one read
    int request_ms;       // longest time for a whole request, from its first bytes
    std::chrono::seconds send_timeout = kSendTimeout;
};

class connection {
public:
    // Whether the connection closes its descriptor when it ends.
    enum class ownership { owned, borrowed };

    // `client` is the peer's address as accept gave it, `length` bytes; a
    // connection without one (tests, the C functions) passes null.
    connection(int fd, const sockaddr* client, socklen_t length, listen_slot slot, deadlines limits,
               ownership owns = ownership::owned) noexcept
        : fd_(fd), transport_(fd), slot_(slot), limits_(limits), owns_(owns) {
        set_client(client, length);
    }
    connection(int fd, listen_slot slot, deadlines limits, ownership owns = ownership::owned) noexcept
        : connection(fd, nullptr, 0, slot, limits, owns) {}
    ~connection();
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    int descriptor() const { return fd_; }
    // The plain socket unless another transport has been put in its place;
    // that one must outlive the connection's use of it.
    dv::transport& transport() { return *active_; }
    void use_transport(dv::transport& t) { active_ = &t; }
    // The client's address: family AF_UNSPEC when there is none.
    const sockaddr_storage& client() const { return client_; }
    socklen_t client_length() const { return client_length_; }
    const listen_slot& slot() const { return slot_; }
    const deadlines& limits() const { return limits_; }

    // The bytes read and not yet consumed by a request.
    const char* buffered() const { return buffer_ + begin_; }
    std::size_t buffered_size() const { return end_ - begin_; }
    // Marks the first n buffered bytes as used; the rest stays for the next
    // request.
    void consume(std::size_t n) { begin_ += n; }
    // One read from the transport into the buffer: what read returned.
    ssize_t fill();

    // Options of the accepted socket: the send time-out.
    void prepare();
    // Ends the response: shuts down the sending side, drains what the client
    // still sends (bounded by kDrainTime and kDrainBytes; at once when the
    // client has closed) and closes the descriptor. When nothing more is due
    // and nothing is waiting to be read, the descriptor is closed at once:
    // closing then cannot reset the connection.
    void finish(client_input input = client_input::may_follow);
    // Closes the descriptor now, sending nothing more.
    void close_now();

private:
    void set_client(const sockaddr* client, socklen_t length) noexcept;

    int fd_;
    socket_transport transport_;
    dv::transport* active_ = &transport_;
    sockaddr_storage client_;
    socklen_t client_length_ = 0;
    listen_slot slot_;
    deadlines limits_;
    ownership owns_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    char buffer_[kReadBufferSize];
};

}  // namespace dv

#endif
