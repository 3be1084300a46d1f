// The PROXY protocol header reader on any bytes: it looks at nothing past
// the header it reports, one more byte never mends a malformed header,
// a header cut short by one byte waits for more, no
// header is longer than the bound, and the client it names has a text form
// that reads back as the same address.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "net_address.h"
#include "proxy_header.h"

namespace {

bool same_address(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET) {
        return std::memcmp(&reinterpret_cast<const sockaddr_in&>(a).sin_addr,
                           &reinterpret_cast<const sockaddr_in&>(b).sin_addr, sizeof(in_addr)) == 0;
    }
    return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                       &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, sizeof(in6_addr)) == 0;
}

void check_address(const sockaddr_storage& address, const char* shown) {
    FUZZ_CHECK(address.ss_family == AF_INET || address.ss_family == AF_INET6, "family %d for %s", address.ss_family,
               shown);
    const std::string text = dv::address_text(address);
    sockaddr_storage back{};
    FUZZ_CHECK(dv::parse_address(text, back), "\"%s\" does not read back (%s)", text.c_str(), shown);
    FUZZ_CHECK(same_address(address, back), "\"%s\" reads back as another address (%s)", text.c_str(), shown);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string printable = fuzz::shown(std::string(reinterpret_cast<const char*>(data), size));
    const char* shown = printable.c_str();
    const dv::proxy_header h = dv::parse_proxy_header(data, size);
    if (h.status == dv::proxy_status::incomplete) {
        FUZZ_CHECK(size < dv::kProxyHeaderMax, "%zu bytes still incomplete: %s", size, shown);
        return 0;
    }
    if (size > 0) {
        // One byte more never mends a malformed header nor changes a whole one.
        const dv::proxy_header shorter = dv::parse_proxy_header(data, size - 1);
        FUZZ_CHECK(shorter.status == dv::proxy_status::incomplete || shorter.status == h.status,
                   "one more byte changed the answer for %s", shown);
        if (shorter.status == dv::proxy_status::done) {
            FUZZ_CHECK(shorter.length == h.length, "one more byte changed the length for %s", shown);
        }
    }
    if (h.status == dv::proxy_status::malformed) return 0;
    FUZZ_CHECK(h.length > 0 && h.length <= size && h.length <= dv::kProxyHeaderMax, "length %zu of %zu: %s", h.length,
               size, shown);
    const dv::proxy_header exact = dv::parse_proxy_header(data, h.length);
    FUZZ_CHECK(exact.status == dv::proxy_status::done && exact.length == h.length &&
                   exact.has_addresses == h.has_addresses && same_address(exact.source, h.source),
               "the bytes after the header changed it: %s", shown);
    FUZZ_CHECK(dv::parse_proxy_header(data, h.length - 1).status == dv::proxy_status::incomplete,
               "a header cut short by a byte does not wait for more: %s", shown);
    if (h.has_addresses) {
        check_address(h.source, shown);
        check_address(h.destination, shown);
        FUZZ_CHECK(h.source.ss_family == h.destination.ss_family, "two families in %s", shown);
    }
    return 0;
}
