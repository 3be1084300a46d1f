// The connection: its read buffer, its socket options and the close that
// keeps the response intact.
#include "connection.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "server.h"

namespace dv {

namespace {

// Small on purpose: every stack page the connection process writes is a
// copy-on-write fault (HACKING.md), and draining is the rare case.
constexpr std::size_t kDrainChunk = 4 * 1024;

using clock = std::chrono::steady_clock;

}  // namespace

void connection::set_client(const sockaddr* client, socklen_t length) noexcept {
    // Only the bytes of the address are copied: the rest of the storage is
    // never read. An IPv4 address, the usual one, is a copy of fixed size.
    if (client == nullptr || length == 0 || length > sizeof client_) {
        client_.ss_family = AF_UNSPEC;
        return;
    }
    if (length == sizeof(sockaddr_in)) {
        std::memcpy(&client_, client, sizeof(sockaddr_in));
    } else {
        std::memcpy(&client_, client, length);
    }
    client_length_ = length;
}

connection::~connection() {
    if (owns_ == ownership::owned && fd_ >= 0) close_socket(fd_);
}

ssize_t connection::fill() {
    if (begin_ == end_) begin_ = end_ = 0;
    const std::size_t room = sizeof buffer_ - end_;
    if (room == 0) return 0;  // full: nothing more fits until a request consumes
    const ssize_t got = active_->read(buffer_ + end_, room, io_default);
    if (got > 0) end_ += static_cast<std::size_t>(got);
    return got;
}

void connection::prepare() {
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(limits_.send_timeout.count());
    // Without the time-out a client that never reads holds the process for ever;
    // failure to set it is not worth refusing the request for.
    (void)setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

void connection::close_now() {
    if (fd_ >= 0 && owns_ == ownership::owned) close_socket(fd_);
    fd_ = -1;
}

void connection::finish(client_input input) {
    dv::transport& t = *active_;
    if (t.shutdown_write() == 0 && !(input == client_input::complete && !t.input_pending())) {
        const auto deadline = clock::now() + kDrainTime;
        std::size_t drained = 0;
        char buffer[kDrainChunk];
        while (drained < kDrainBytes) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
            if (left.count() <= 0) break;
            const int ready = wait_for(t, POLLIN, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) break;
            // Discarded: on TCP not even copied into the buffer.
            const ssize_t n = t.read(buffer, sizeof buffer, io_no_wait | io_discard);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n <= 0) break;  // the client has closed, or the connection failed
            drained += static_cast<std::size_t>(n);
        }
    }
    close_now();
}

}  // namespace dv
