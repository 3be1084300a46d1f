// Per-connection socket set-up and the close that keeps the response intact.
#include "connection.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include "read_audit.h"
#include "server.h"

namespace dv {

namespace {

// Small on purpose: every stack page the connection process writes is a
// copy-on-write fault, and draining is the rare case.
constexpr std::size_t kDrainChunk = 4 * 1024;
constexpr int kDrainFlags = MSG_DONTWAIT | MSG_TRUNC;

using clock = std::chrono::steady_clock;

}  // namespace

void connection_prepare(int sock) {
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(kSendTimeout.count());
    // Without the time-out a client that never reads holds the process for ever;
    // failure to set it is not worth refusing the request for.
    (void)setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

namespace {

bool nothing_pending(int sock) {
    int pending = 0;
    return ioctl(sock, FIONREAD, &pending) == 0 && pending == 0;
}

}  // namespace

void connection_finish(int sock, client_input input) {
    if (shutdown(sock, SHUT_WR) == 0 && !(input == client_input::complete && nothing_pending(sock))) {
        const auto deadline = clock::now() + kDrainTime;
        std::size_t drained = 0;
        char buffer[kDrainChunk];
        while (drained < kDrainBytes) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
            if (left.count() <= 0) break;
            pollfd p{sock, POLLIN, 0};
            const int ready = poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) break;
            // MSG_TRUNC: on TCP the bytes are dropped in the kernel, never
            // copied into the process.
            dv_read_audit(sock, kDrainFlags);
            const ssize_t n = recv(sock, buffer, sizeof buffer, kDrainFlags);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n <= 0) break;  // the client has closed, or the connection failed
            drained += static_cast<std::size_t>(n);
        }
    }
    close_socket(sock);
}

}  // namespace dv
