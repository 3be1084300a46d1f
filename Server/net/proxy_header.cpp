// The PROXY protocol header, versions 1 and 2, as the HAProxy project
// describes it (proxy-protocol.txt).
#include "proxy_header.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "cm_decimal.h"
#include "net_address.h"

namespace dv {

namespace {

// Turns the first bytes of a connection into a proxy_header and keeps no state between calls:
// after an incomplete result the caller comes back with a longer buffer and the reading starts
// again at its first byte. That byte picks the version, the fixed start is compared as far as it
// has arrived, and read_v1 or read_v2 then finds where the header ends. Addresses are read only
// once the whole header is present, and length tells the caller how much to take off the stream.
constexpr std::string_view kV1Start = "PROXY ";
constexpr uint8_t kV2Signature[] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::size_t kV2SignatureLength = sizeof kV2Signature;
constexpr uint8_t kV2Version = 0x20;
constexpr uint8_t kV2CommandLocal = 0x00;
constexpr uint8_t kV2CommandProxy = 0x01;
constexpr uint8_t kV2Unspecified = 0x00;
constexpr uint8_t kV2Tcp4 = 0x11;
constexpr uint8_t kV2Tcp6 = 0x21;
constexpr uint8_t kV2UnixStream = 0x31;
// Two addresses and two 2-byte ports: 4+4+2+2 for IPv4, 16+16+2+2 for IPv6.
constexpr std::size_t kV2Tcp4Length = 12;
constexpr std::size_t kV2Tcp6Length = 36;
constexpr std::size_t kV2UnixLength = 216;
constexpr std::uint64_t kMaxPort = 65535;
constexpr std::size_t kMaxPortDigits = 5;

// A fresh result, so addresses already filled in when a later field fails never reach the caller.
proxy_header malformed() {
    proxy_header h;
    h.status = proxy_status::malformed;
    return h;
}

// Whether the first size bytes agree with the start of `start`.
bool begins(const uint8_t* data, std::size_t size, const uint8_t* start, std::size_t length) {
    // Comparing only what has arrived lets a short read such as "PRO" pass, to be reported as
    // incomplete rather than malformed.
    return std::memcmp(data, start, std::min(size, length)) == 0;
}

// At most as many digits as the largest port has: a line's fields are short.
std::optional<uint16_t> read_port(std::string_view text) {
    if (text.size() > kMaxPortDigits) return std::nullopt;
    const cm_decimal port = cm_read_decimal(text, kMaxPort);
    if (!port) return std::nullopt;
    return static_cast<uint16_t>(port.value);
}

// The family selects the field, so the address must be filled in first.
void set_port(sockaddr_storage& address, uint16_t port_in_network_order) {
    if (address.ss_family == AF_INET) reinterpret_cast<sockaddr_in&>(address).sin_port = port_in_network_order;
    if (address.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6&>(address).sin6_port = port_in_network_order;
}

// "TCP4 SRC DST SPORT DPORT", "TCP6 ...", or "UNKNOWN" with anything after
// it: what follows "PROXY " on the line.
proxy_header read_v1_line(std::string_view line, std::size_t length) {
    proxy_header h;
    h.length = length;
    // "UNKNOWNX" matches neither test and fails below as a single field.
    if (line == "UNKNOWN" || line.starts_with("UNKNOWN ")) {
        h.status = proxy_status::done;
        return h;
    }
    // Five fields, each after one space.
    constexpr std::size_t kFields = 5;
    std::string_view fields[kFields];
    std::size_t count = 0;
    // A doubled or trailing space yields an empty field that still counts, so a line of five good
    // fields plus a trailing space is refused as having six.
    for (bool more = true; more;) {
        if (count == kFields) return malformed();
        const auto space = line.find(' ');
        more = space != std::string_view::npos;
        fields[count++] = line.substr(0, space);
        if (more) line.remove_prefix(space + 1);
    }
    if (count != kFields) return malformed();
    const int family = fields[0] == "TCP4" ? AF_INET : fields[0] == "TCP6" ? AF_INET6 : AF_UNSPEC;
    if (family == AF_UNSPEC) return malformed();
    if (!parse_address(fields[1], h.source) || h.source.ss_family != family) return malformed();
    if (!parse_address(fields[2], h.destination) || h.destination.ss_family != family) return malformed();
    const auto source_port = read_port(fields[3]);
    const auto destination_port = read_port(fields[4]);
    if (!source_port || !destination_port) return malformed();
    set_port(h.source, htons(*source_port));
    set_port(h.destination, htons(*destination_port));
    h.has_addresses = true;
    h.status = proxy_status::done;
    return h;
}

proxy_header read_v1(const uint8_t* data, std::size_t size) {
    // A newline must lie within the first 107 bytes: 106 bytes without one are incomplete, 107 are
    // malformed.
    const std::size_t window = std::min(size, kProxyV1Max);
    const auto* text = reinterpret_cast<const char*>(data);
    const auto* newline = static_cast<const char*>(std::memchr(text, '\n', window));
    if (newline == nullptr) {
        proxy_header h;
        if (size >= kProxyV1Max) h.status = proxy_status::malformed;
        return h;
    }
    const auto end = static_cast<std::size_t>(newline - text);
    // The size test comes first: it keeps end - 1 in range and the subtraction below from
    // wrapping. For "PROXY UNKNOWN\r\n", end is 14, the line is 7 characters and the header length
    // 15.
    if (end <= kV1Start.size() || text[end - 1] != '\r') return malformed();
    const std::string_view line(text + kV1Start.size(), end - 1 - kV1Start.size());
    return read_v1_line(line, end + 1);
}

void copy_v2_address(sockaddr_storage& out, int family, const uint8_t* address, const uint8_t* port) {
    uint16_t network_port;
    // Copied bytewise because the port may be unaligned; it stays in network order, as the socket
    // structures want it.
    std::memcpy(&network_port, port, sizeof network_port);
    if (family == AF_INET) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(out);
        v4.sin_family = AF_INET;
        std::memcpy(&v4.sin_addr, address, sizeof v4.sin_addr);
        v4.sin_port = network_port;
    } else {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(out);
        v6.sin6_family = AF_INET6;
        std::memcpy(&v6.sin6_addr, address, sizeof v6.sin6_addr);
        v6.sin6_port = network_port;
    }
}

proxy_header read_v2(const uint8_t* data, std::size_t size) {
    if (size < kProxyV2Head) return {};
    const uint8_t version_command = data[12];
    const uint8_t family = data[13];
    // Big-endian: bytes 0x01 0x02 give 258.
    const std::size_t body = (std::size_t{data[14]} << 8) | data[15];
    const uint8_t command = version_command & 0x0f;
    if ((version_command & 0xf0) != kV2Version || (command != kV2CommandLocal && command != kV2CommandProxy))
        return malformed();
    // Tested before waiting for the body, so an oversized header is refused from its head alone
    // and an incomplete one always fits in kProxyHeaderMax.
    if (body > kProxyV2MaxBody) return malformed();
    if (size < kProxyV2Head + body) return {};
    proxy_header h;
    h.status = proxy_status::done;
    h.length = kProxyV2Head + body;
    // Returns before the family byte is judged; the body still counts in length, so it is skipped.
    if (command == kV2CommandLocal) return h;
    const uint8_t* a = data + kProxyV2Head;
    switch (family) {
    case kV2Tcp4:
        // A longer body is accepted: what follows the addresses is passed over through length.
        if (body < kV2Tcp4Length) return malformed();
        // Source at 0, destination at 4, then their ports at 8 and 10.
        copy_v2_address(h.source, AF_INET, a, a + 8);
        copy_v2_address(h.destination, AF_INET, a + 4, a + 10);
        h.has_addresses = true;
        return h;
    case kV2Tcp6:
        if (body < kV2Tcp6Length) return malformed();
        copy_v2_address(h.source, AF_INET6, a, a + 32);
        copy_v2_address(h.destination, AF_INET6, a + 16, a + 34);
        h.has_addresses = true;
        return h;
    case kV2UnixStream:
        if (body < kV2UnixLength) return malformed();
        return h;
    case kV2Unspecified: return h;
    default: return malformed();  // a datagram family, or none that exists
    }
}

}  // namespace

proxy_header parse_proxy_header(const uint8_t* data, std::size_t size) {
    if (size == 0) return {};
    // The two versions differ in their first byte, so one byte is enough to choose.
    if (data[0] == kV2Signature[0]) {
        if (!begins(data, size, kV2Signature, kV2SignatureLength)) return malformed();
        return read_v2(data, size);
    }
    if (!begins(data, size, reinterpret_cast<const uint8_t*>(kV1Start.data()), kV1Start.size())) return malformed();
    return read_v1(data, size);
}

}  // namespace dv
