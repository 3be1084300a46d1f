// The PROXY protocol header (versions 1 and 2) that a balancer such as
// HAProxy sends at the start of a connection to name the client it accepted
// the connection from. A pure reading of the bytes received so far.
#ifndef DV_PROXY_HEADER_H
#define DV_PROXY_HEADER_H

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace dv {

// Version 1 is one text line of at most 107 bytes with its CRLF.
inline constexpr std::size_t kProxyV1Max = 107;
// Version 2: a 16-byte head, then the addresses and the extensions (TLVs).
// A header with more than this many bytes after its head is refused.
inline constexpr std::size_t kProxyV2Head = 16;
inline constexpr std::size_t kProxyV2MaxBody = 2048;
// No header takes more bytes than this.
inline constexpr std::size_t kProxyHeaderMax = kProxyV2Head + kProxyV2MaxBody;

enum class proxy_status {
    incomplete,  // the bytes so far begin a header: read more
    malformed,   // they cannot begin one
    done,        // a whole header: `length` bytes
};

struct proxy_header {
    proxy_status status = proxy_status::incomplete;
    std::size_t length = 0;
    // False when the header names no internet addresses (version 1 UNKNOWN,
    // version 2 LOCAL, an unspecified or Unix-socket family): the
    // connection's own addresses then stand.
    bool has_addresses = false;
    sockaddr_storage source{};  // the client, with its port
    sockaddr_storage destination{};
};

// Reads the header at the start of data. Anything after a whole header is
// not looked at: it is the client's first bytes.
proxy_header parse_proxy_header(const uint8_t* data, std::size_t size);

}  // namespace dv

#endif
