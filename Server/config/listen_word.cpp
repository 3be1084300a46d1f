// The words that Listen takes.
#include "listen_word.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <optional>

#include "cm_decimal.h"
#include "net_address.h"

namespace dv {

namespace {

// Splits a Listen word into an address and a port, choosing the form by a leading "[" and then by
// the first ":". Both address forms go on to the shared port check at the end, while a bare port
// returns early under its own, wider range. Failures carry only a message, with no partly read
// address.
constexpr char kBadForm[] = "Not a port, ADDRESS:PORT or [ADDRESS]:PORT at line %d";
constexpr char kOutOfRange[] = "Port out of range at line %d";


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
        // The bound is tested before the index, so "[::1]" with nothing after it fails here
        // instead of being read past its end.
        if (close == std::string_view::npos || close + 1 >= word.size() || word[close + 1] != ':')
            return failed(kBadForm);
        address = word.substr(1, close - 1);
        // For "[::1]:80", close is 4, the address is the 3 characters from 1, and the port starts
        // at 6.
        port = word.substr(close + 2);
        if (!parse_address(address, result.address) || result.address.ss_family != AF_INET6) return failed(kBadForm);
    } else if (const auto colon = word.find(':'); colon != std::string_view::npos) {
        address = word.substr(0, colon);
        port = word.substr(colon + 1);
        if (!parse_address(address, result.address) || result.address.ss_family != AF_INET) return failed(kBadForm);
    } else {
        // A negative number is a port out of range, as it always was.
        if (word.size() > 1 && word.front() == '-' && cm_read_decimal(word.substr(1), kMaxSlotPort).digits_only())
            return failed(kOutOfRange);
        const cm_decimal bare = cm_read_decimal(word, kMaxSlotPort);
        // Asked before the range, so that "80x" is reported as a bad form and 2147483648 as out of
        // range.
        if (!bare.digits_only()) return failed(kBadForm);
        if (!bare) return failed(kOutOfRange);
        auto& any = reinterpret_cast<sockaddr_in&>(result.address);
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        result.port = static_cast<long>(bare.value);
        return result;
    }
    const cm_decimal number = cm_read_decimal(port, kMaxTcpPort);
    if (!number.digits_only()) return failed(kBadForm);
    // Port 0 is refused here, though a bare "0" is accepted above.
    if (!number || number.value < 1) return failed(kOutOfRange);
    result.port = static_cast<long>(number.value);
    return result;
}

}  // namespace dv
