// The start of a connection on a ProxyProtocol port, in its connection
// process: the balancer must be trusted, and its PROXY header must arrive
// whole and well formed within the deadline. The header is taken off the
// socket; the request that follows it is left for the request reader.
#ifndef DV_PROXY_INTAKE_H
#define DV_PROXY_INTAKE_H

#include <sys/socket.h>

namespace dv {

// The whole header must have arrived this long after the connection.
inline constexpr int kProxyHeaderDeadlineMs = 5000;

// Reads the header from sock, whose peer is `peer`. True with client set
// to the client that the header names (the peer itself for a header that
// names none, such as a balancer's own health check); false, after a
// verbose line that says why, when the connection is to be closed without
// a word: an untrusted peer, a malformed header, a closed connection or
// the deadline.
bool take_proxy_header(int sock, const sockaddr_storage& peer, sockaddr_storage& client,
                       int deadline_ms = kProxyHeaderDeadlineMs);

}  // namespace dv

#endif
