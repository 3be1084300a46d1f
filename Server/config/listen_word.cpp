// The words that Listen takes.
#include "listen_word.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <optional>

#include "net_address.h"

namespace dv {

namespace {

constexpr char kBadForm[] = "Not a port, ADDRESS:PORT or [ADDRESS]:PORT at line %d";
constexpr char kOutOfRange[] = "Port out of range at line %d";

// Decimal digits only, read up to max; nothing when there are none or
// when they are not all digits, max + 1 when the value is above max.
std::optional<long> read_digits(std::string_view text, long max) {
    if (text.empty()) return std::nullopt;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > max) value = max + 1;
    }
    return value;
}

listen_word failed(const char* message) {
    listen_word result;
    result.error = message;
    return result;
}

}  // namespace

listen_word read_listen_word(std::string_view word) {
    listen_word result;
    std::string_view address, port;
    if (!word.empty() && word.front() == '[') {
        const auto close = word.find(']');
        if (close == std::string_view::npos || close + 1 >= word.size() || word[close + 1] != ':')
            return failed(kBadForm);
        address = word.substr(1, close - 1);
        port = word.substr(close + 2);
        if (!parse_address(address, result.address) || result.address.ss_family != AF_INET6) return failed(kBadForm);
    } else if (const auto colon = word.find(':'); colon != std::string_view::npos) {
        address = word.substr(0, colon);
        port = word.substr(colon + 1);
        if (!parse_address(address, result.address) || result.address.ss_family != AF_INET) return failed(kBadForm);
    } else {
        // A negative number is a port out of range, as it always was.
        if (word.size() > 1 && word.front() == '-' && read_digits(word.substr(1), kMaxSlotPort))
            return failed(kOutOfRange);
        const auto bare = read_digits(word, kMaxSlotPort);
        if (!bare) return failed(kBadForm);
        if (*bare > kMaxSlotPort) return failed(kOutOfRange);
        auto& any = reinterpret_cast<sockaddr_in&>(result.address);
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        result.port = *bare;
        return result;
    }
    const auto number = read_digits(port, kMaxTcpPort);
    if (!number) return failed(kBadForm);
    if (*number < 1 || *number > kMaxTcpPort) return failed(kOutOfRange);
    result.port = *number;
    return result;
}

}  // namespace dv
