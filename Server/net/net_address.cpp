// Internet addresses of either family: text in and out, prefixes.
#include "net_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "cm_decimal.h"

namespace dv {

namespace {

constexpr int kGroups = 8;
constexpr int kBitsPerByte = 8;
constexpr std::size_t kMappedPrefix = 12;  // ::ffff: takes the first 12 bytes
constexpr int kMappedBits = 96;
constexpr uint8_t kMappedMark = 0xff;
// Longer than any numeric address of either family.
constexpr std::size_t kMaxAddressText = INET6_ADDRSTRLEN;
constexpr std::size_t kSmallNumberDigits = 3;

// True for ten zero bytes followed by two 0xff bytes, the form in which an IPv6 socket shows an
// IPv4 peer. The caller must pass all 16 bytes of an IPv6 address.
bool is_mapped(const uint8_t* bytes) {
    for (std::size_t i = 0; i < kMappedPrefix - 2; ++i) {
        if (bytes[i] != 0) return false;
    }
    return bytes[kMappedPrefix - 2] == kMappedMark && bytes[kMappedPrefix - 1] == kMappedMark;
}

void append_ipv4(std::string& out, const uint8_t* bytes) {
    for (int i = 0; i < 4; ++i) {
        if (i > 0) out += '.';
        out += std::to_string(bytes[i]);
    }
}

// Writes one 16-bit group without leading zeros: 0x0db8 becomes "db8". The last digit is written
// even when it is zero, so a zero group gives "0" and not an empty text.
void append_hex(std::string& out, unsigned value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
        const unsigned digit = (value >> shift) & 0xf;
        if (digit == 0 && !started && shift > 0) continue;
        started = true;
        out += kDigits[digit];
    }
}

std::string ipv6_text(const uint8_t* bytes) {
    std::string out;
    // Mapped addresses leave before the grouping below, so that their last four bytes read as
    // dotted decimal, as in ::ffff:10.0.0.1.
    if (is_mapped(bytes)) {
        out = "::ffff:";
        append_ipv4(out, bytes + kMappedPrefix);
        return out;
    }
    unsigned groups[kGroups];
    // The bytes are in network order, so the first of each pair is the high one: 0x20 and 0x01
    // make 0x2001.
    for (int i = 0; i < kGroups; ++i) groups[i] = (unsigned{bytes[2 * i]} << kBitsPerByte) | bytes[2 * i + 1];
    // The longest run of zero groups, the leftmost of equal ones; a single
    // zero group is written as "0".
    int best = -1, best_length = 1;
    for (int i = 0; i < kGroups;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int end = i;
        while (end < kGroups && groups[end] == 0) ++end;
        // Starting from a length of 1 and asking for strictly more leaves out single zero groups
        // and keeps the leftmost of equal runs. In 2001:db8:0:0:1:0:0:1 both runs have length 2,
        // so best stays 2 and the text becomes 2001:db8::1:0:0:1.
        if (end - i > best_length) best = i, best_length = end - i;
        i = end;
    }
    for (int i = 0; i < kGroups; ++i) {
        if (i == best) {
            out += "::";
            // Stops on the run's last group, because the loop's own increment takes the final
            // step. A run of all eight groups ends the loop and leaves just "::".
            i += best_length - 1;
            continue;
        }
        // After "::" the separator is already there; another colon would make the text invalid.
        if (!out.empty() && out.back() != ':') out += ':';
        append_hex(out, groups[i]);
    }
    return out;
}

// A decimal number of at most three digits (a prefix length is no longer).
std::optional<int> small_number(std::string_view text) {
    // The length limit also keeps the value at 999 or below, so the cast to int cannot overflow.
    if (text.size() > kSmallNumberDigits) return std::nullopt;
    const cm_decimal number = cm_read_decimal(text);
    if (!number) return std::nullopt;
    return static_cast<int>(number.value);
}

}  // namespace

// Takes a bare numeric address: a colon anywhere selects IPv6, otherwise IPv4. The port stays 0,
// and out is written only on success, so a caller's earlier value survives a bad text.
bool parse_address(std::string_view text, sockaddr_storage& out) {
    if (text.empty() || text.size() >= kMaxAddressText) return false;
    // inet_pton needs a terminated string, which a string_view does not promise. The size check
    // above leaves room for the terminator.
    char buffer[kMaxAddressText];
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    sockaddr_storage parsed{};
    if (text.find(':') == std::string_view::npos) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(parsed);
        if (inet_pton(AF_INET, buffer, &v4.sin_addr) != 1) return false;
        v4.sin_family = AF_INET;
    } else {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(parsed);
        if (inet_pton(AF_INET6, buffer, &v6.sin6_addr) != 1) return false;
        v6.sin6_family = AF_INET6;
    }
    out = parsed;
    return true;
}

// The port is not part of the text. A family other than the two, such as AF_UNSPEC, gives an empty
// string.
std::string address_text(const sockaddr_storage& address) {
    std::string out;
    if (address.ss_family == AF_INET) {
        append_ipv4(out, reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in&>(address).sin_addr));
    } else if (address.ss_family == AF_INET6) {
        out = ipv6_text(reinterpret_cast<const sockaddr_in6&>(address).sin6_addr.s6_addr);
    }
    return out;
}

// Turns a mapped IPv6 address into the plain IPv4 one with its port kept, so that a client
// compares alike whichever kind of socket accepted it. Other addresses come back unchanged.
sockaddr_storage unmapped(const sockaddr_storage& address) {
    if (address.ss_family != AF_INET6) return address;
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (!is_mapped(v6.sin6_addr.s6_addr)) return address;
    sockaddr_storage out{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(out);
    v4.sin_family = AF_INET;
    v4.sin_port = v6.sin6_port;
    std::memcpy(&v4.sin_addr, v6.sin6_addr.s6_addr + kMappedPrefix, sizeof v4.sin_addr);
    return out;
}

std::optional<address_prefix> parse_prefix(std::string_view text) {
    const auto slash = text.find('/');
    sockaddr_storage address{};
    // Without a slash, find gives npos and substr takes the whole text; the prefix then keeps the
    // full length of its family and matches a single address.
    if (!parse_address(text.substr(0, slash), address)) return std::nullopt;
    address_prefix prefix;
    prefix.family = address.ss_family;
    const int max_bits = prefix.family == AF_INET ? kIPv4Bits : kIPv6Bits;
    prefix.bits = max_bits;
    if (slash != std::string_view::npos) {
        const auto bits = small_number(text.substr(slash + 1));
        if (!bits || *bits > max_bits) return std::nullopt;
        prefix.bits = *bits;
    }
    if (prefix.family == AF_INET) {
        std::memcpy(prefix.bytes, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, 4);
    } else {
        const uint8_t* bytes = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr.s6_addr;
        if (is_mapped(bytes) && prefix.bits >= kMappedBits) {
            prefix.family = AF_INET;
            prefix.bits -= kMappedBits;
            std::memcpy(prefix.bytes, bytes + kMappedPrefix, 4);
        } else {
            std::memcpy(prefix.bytes, bytes, sizeof prefix.bytes);
        }
    }
    return prefix;
}

bool prefix_contains(const address_prefix& prefix, const sockaddr_storage& address) {
    const sockaddr_storage plain = unmapped(address);
    // A mapped client counts as IPv4 here, so an IPv6 prefix, even ::/0, does not contain it.
    if (plain.ss_family != prefix.family) return false;
    const uint8_t* bytes = plain.ss_family == AF_INET
                               ? reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in&>(plain).sin_addr)
                               : reinterpret_cast<const sockaddr_in6&>(plain).sin6_addr.s6_addr;
    const int whole = prefix.bits / kBitsPerByte;
    // Whole bytes are compared first; a length of 0 compares none and so accepts the entire
    // family.
    if (std::memcmp(bytes, prefix.bytes, whole) != 0) return false;
    const int rest = prefix.bits % kBitsPerByte;
    // Needed for full-length prefixes too: with 32 or 128 bits, bytes[whole] would lie past the
    // address.
    if (rest == 0) return true;
    const uint8_t mask = static_cast<uint8_t>(0xff << (kBitsPerByte - rest));
    return (bytes[whole] & mask) == (prefix.bytes[whole] & mask);
}

}  // namespace dv
