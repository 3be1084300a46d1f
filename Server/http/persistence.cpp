// The persistence decision and the Connection lines.
#include "persistence.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include "cm_decimal.h"
#include "cm_string.h"

namespace dv {

namespace {

// Reads the request's header pairs for how its body is framed and what its Connection lines ask
// for, and weighs both against the keep-alive settings. The decision starts from closing the
// connection, and each check that fails returns that default unchanged. One process-wide value
// holds the persistence that callers set and read back, and a last step writes a decision out as
// response header lines.
constexpr std::string_view kBlanks = " \t";

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Calls each(element) for every element of a comma-separated list, blanks
// around it removed and empty elements skipped (RFC 9110 section 5.6.1).
template <typename F>
void for_each_element(std::string_view list, F each) {
    // Without a comma, substr takes the whole rest and the loop ends after it. "a, ,b" calls each
    // for "a" and "b" only. The elements are views into the caller's text, so no copy is made.
    while (true) {
        const auto comma = list.find(',');
        const std::string_view element = trimmed(list.substr(0, comma));
        if (!element.empty()) each(element);
        if (comma == std::string_view::npos) return;
        list.remove_prefix(comma + 1);
    }
}

// A length too large for 64 bits is no length.
std::optional<std::uint64_t> decimal(std::string_view text) {
    const cm_decimal number = cm_read_decimal(text);
    if (!number) return std::nullopt;
    return number.value;
}

void append_decimal(std::string& out, int value) {
    char digits[16];
    // to_chars writes no terminator, so the text is appended by its end pointer.
    const auto [end, err] = std::to_chars(digits, digits + sizeof digits, value);
    if (err == std::errc()) out.append(digits, end);
}

}  // namespace

body_framing request_body_framing(char** headers) {
    if (headers == nullptr) return body_framing::none;
    bool transfer_encoding = false;
    bool length_seen = false;
    bool length_bad = false;
    std::uint64_t length = 0;
    for (char** h = headers; h[0] != nullptr && h[1] != nullptr; h += 2) {
        if (cm_strcaseequ(h[0], "Transfer-Encoding")) {
            transfer_encoding = true;
            continue;
        }
        if (!cm_strcaseequ(h[0], "Content-Length")) continue;
        // A list of one value repeated, on one line or several, is that value
        // (RFC 9112 section 6.3); an empty one or two different ones are not.
        bool any = false;
        for_each_element(h[1], [&](std::string_view element) {
            any = true;
            const auto value = decimal(element);
            // length_seen tells a first value from a repeat, since a length of 0 is valid too. "5,
            // 5" passes and leaves length at 5; "5, 6" fails at the second element.
            if (!value || (length_seen && *value != length)) {
                length_bad = true;
                return;
            }
            length_seen = true;
            length = *value;
        });
        // A blank value or one of commas alone never reaches the lambda, so it is caught here.
        if (!any) length_bad = true;
    }
    // Content-Length: 0 also counts as given: alone it means no body, but beside Transfer-Encoding
    // it makes the framing invalid.
    const bool length_given = length_seen || length_bad;
    if (length_bad || (transfer_encoding && length_given)) return body_framing::invalid;
    if (transfer_encoding || length > 0) return body_framing::body;
    return body_framing::none;
}

namespace {
// Default-built, so keep is false until a caller sets it. The getter returns a reference to this
// object, so a later set shows through it.
persistence current;
}  // namespace

const persistence& current_persistence() { return current; }
void set_current_persistence(const persistence& p) { current = p; }

connection_terms read_connection_terms(const char* version, char** headers) {
    connection_terms terms;
    // The match is exact; a null version or any other text follows the HTTP/1.1 rule.
    terms.http10 = version != nullptr && std::string_view(version) == "HTTP/1.0";
    if (headers == nullptr) return terms;
    for (char** h = headers; h[0] != nullptr && h[1] != nullptr; h += 2) {
        if (!cm_strcaseequ(h[0], "Connection")) continue;
        // Flags are only ever set, so options add up over several Connection lines in any order.
        for_each_element(h[1], [&](std::string_view option) {
            if (equal_ignoring_case(option, "close")) terms.close = true;
            if (equal_ignoring_case(option, "keep-alive")) terms.keep_alive = true;
        });
    }
    return terms;
}

persistence decide_persistence(const persistence_facts& facts, const dv_keepalive::Settings& settings) {
    persistence p;
    if (!settings.enabled || facts.ending || facts.module_answered) return p;
    // Bytes of a body left on the connection would otherwise be read as the next request.
    if (facts.body != body_framing::none) return p;
    // "close" wins over "keep-alive" when a request says both.
    if (facts.terms.close) return p;
    if (facts.terms.http10 && !facts.terms.keep_alive) return p;
    const bool limited = settings.max_requests != dv_keepalive::kNoLimit;
    // served counts the present request: with a limit of 5, the fifth answer closes, and the
    // second leaves 3 remaining. A limited connection that is kept therefore has at least 1
    // remaining, which frees 0 to mean no limit.
    if (limited && facts.served >= settings.max_requests) return p;
    p.keep = true;
    p.timeout = settings.timeout;
    p.remaining = limited ? settings.max_requests - facts.served : 0;
    return p;
}

void append_connection_lines(std::string& head, const persistence& p) {
    // Adds whole lines but not the blank line that ends the head, which is left to the caller.
    if (!p.keep) {
        head.append("Connection: close\r\n");
        return;
    }
    head.append("Connection: keep-alive\r\nKeep-Alive: timeout=");
    append_decimal(head, p.timeout);
    if (p.remaining > 0) {
        head.append(", max=");
        append_decimal(head, p.remaining);
    }
    head.append("\r\n");
}

}  // namespace dv
