// The PROXY header of a connection from a trusted balancer.
#include "proxy_intake.h"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

#include "byte_transport.h"
#include "cm_log.h"
#include "net_address.h"
#include "proxy_header.h"
#include "proxy_settings.h"

namespace dv {

namespace {

using Clock = std::chrono::steady_clock;

bool refuse(const sockaddr_storage& peer, const char* why) {
    cm_log("Server", "PROXY header from %s %s: connection closed", address_text(peer).c_str(), why);
    return false;
}

// Takes exactly n bytes that are known to be waiting and have been looked
// at already: they are dropped in the kernel, not copied again, so that the
// process (still root) reads no byte of the connection.
bool take(int sock, uint8_t* to, std::size_t n) {
    socket_transport from(sock);
    while (n > 0) {
        const ssize_t got = from.read(to, n, io_discard);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        to += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

bool take_proxy_header(int sock, const sockaddr_storage& peer, sockaddr_storage& client, int deadline_ms) {
    if (!dv_proxy::trusted(peer)) return refuse(peer, "is not from a TrustedProxy");
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(deadline_ms);
    // Bytes are looked at before they are taken: those of a header that is
    // still incomplete are all header and are taken at once (so that the
    // next wait waits for new ones); of a whole header, only its own.
    std::array<uint8_t, kProxyHeaderMax> bytes{};
    std::size_t taken = 0;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return refuse(peer, "did not arrive in time");
        pollfd p{sock, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return refuse(peer, "could not be waited for");
        if (ready == 0) continue;  // the deadline is looked at again
        const ssize_t seen = socket_transport(sock).read(bytes.data() + taken, bytes.size() - taken, io_peek);
        if (seen < 0 && errno == EINTR) continue;
        if (seen <= 0) return refuse(peer, "ended with the connection");
        const std::size_t have = taken + static_cast<std::size_t>(seen);
        const proxy_header h = parse_proxy_header(bytes.data(), have);
        if (h.status == proxy_status::malformed) return refuse(peer, "is malformed");
        const std::size_t wanted = h.status == proxy_status::done ? h.length : have;
        if (!take(sock, bytes.data() + taken, wanted - taken)) return refuse(peer, "ended with the connection");
        taken = wanted;
        if (h.status != proxy_status::done) continue;
        client = h.has_addresses ? h.source : peer;
        cm_log("Server", "PROXY header from %s names the client %s", address_text(peer).c_str(),
               h.has_addresses ? address_text(client).c_str() : "(none: the balancer's own connection)");
        return true;
    }
}

}  // namespace dv
