// Internet addresses of either family: read from their numeric text,
// written in the standard text form (RFC 5952 for IPv6), and matched
// against address prefixes. The socket layer's sockaddr_storage is the
// address record throughout.
#ifndef DV_NET_ADDRESS_H
#define DV_NET_ADDRESS_H

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dv {

inline constexpr int kIPv4Bits = 32;
inline constexpr int kIPv6Bits = 128;

// A numeric address into out (port 0): IPv4 as four decimal parts of 0 to
// 255 without leading zeros, IPv6 in the text forms of RFC 4291 section 2.2
// (with or without an IPv4 tail), without brackets and without a zone.
// False, with out untouched, for anything else.
bool parse_address(std::string_view text, sockaddr_storage& out);

// The address of an IPv4 or IPv6 socket address as text: dotted decimal for
// IPv4, RFC 5952 for IPv6 (lower case, the longest run of two or more zero
// groups as "::", the leftmost of equal runs, an IPv4-mapped address as
// "::ffff:a.b.c.d"). The empty text for any other family.
std::string address_text(const sockaddr_storage& address);

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 address it
// stands for, with its port; any other address as it is.
sockaddr_storage unmapped(const sockaddr_storage& address);

// The first `bits` bits of an address of one family.
struct address_prefix {
    int family = AF_UNSPEC;  // AF_INET or AF_INET6
    uint8_t bytes[16] = {};  // an IPv4 address in the first four
    int bits = 0;
};

// "ADDRESS" (every bit) or "ADDRESS/N" (the first N bits, N from 0 to 32 or
// 128 in decimal digits). Bits past the prefix are ignored. A prefix of an
// IPv4-mapped IPv6 address of 96 bits or more is kept as the IPv4 prefix
// it stands for. Nothing for any other text.
std::optional<address_prefix> parse_prefix(std::string_view text);

// Whether the address lies inside the prefix. An IPv4-mapped IPv6 address
// is taken as the IPv4 address it stands for.
bool prefix_contains(const address_prefix& prefix, const sockaddr_storage& address);

}  // namespace dv

#endif
