// Parsing one byte range; anything else is answered with the whole body.
#include "http_range.h"

#include <limits>
#include <string_view>

#include "cm_decimal.h"
#include "handler_request.h"
#include "http_etag.h"

namespace dv {

namespace {

constexpr std::string_view kUnit = "bytes";
constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

bool unit_is_bytes(std::string_view unit) {
    if (unit.size() != kUnit.size()) return false;
    for (std::size_t i = 0; i < unit.size(); ++i) {
        const char c = unit[i] >= 'A' && unit[i] <= 'Z' ? static_cast<char>(unit[i] - 'A' + 'a') : unit[i];
        if (c != kUnit[i]) return false;
    }
    return true;
}

// A run of decimal digits, at least one. A value past 64 bits saturates: it
// is still larger than any size, which is all that matters of it.
bool parse_position(std::string_view digits, std::uint64_t& value) {
    const cm_decimal position = cm_read_decimal(digits, kSaturated);
    value = position.value;  // kSaturated when too large
    return position.digits_only();
}

constexpr range_request kWhole{range_request::kind::whole, 0, 0};
constexpr range_request kUnsatisfiable{range_request::kind::unsatisfiable, 0, 0};

// One range-spec of a body of `size` bytes.
range_request evaluate_spec(std::string_view spec, std::uint64_t size) {
    const auto dash = spec.find('-');
    if (dash == std::string_view::npos) return kWhole;
    const std::string_view before = spec.substr(0, dash);
    const std::string_view after = spec.substr(dash + 1);
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    if (before.empty()) {
        // The last n bytes; all of them when the body is shorter.
        if (!parse_position(after, last)) return kWhole;
        if (last == 0 || size == 0) return kUnsatisfiable;
        first = last >= size ? 0 : size - last;
        return {range_request::kind::part, first, size - 1};
    }
    if (!parse_position(before, first)) return kWhole;
    if (after.empty()) {
        last = kSaturated;
    } else if (!parse_position(after, last) || last < first) {
        return kWhole;  // a last position before the first is no range at all
    }
    if (first >= size) return kUnsatisfiable;
    return {range_request::kind::part, first, last >= size ? size - 1 : last};
}

}  // namespace

range_request evaluate_range(const char* value, std::uint64_t size) {
    if (value == nullptr) return kWhole;
    const std::string_view text = trim_blanks(value);
    const auto equals = text.find('=');
    if (equals == std::string_view::npos || !unit_is_bytes(trim_blanks(text.substr(0, equals)))) return kWhole;
    const std::string_view set = text.substr(equals + 1);
    // Several ranges would need a multipart body: the whole body is the
    // answer the RFC allows instead.
    if (set.find(',') != std::string_view::npos) return kWhole;
    return evaluate_spec(trim_blanks(set), size);
}

bool if_range_holds(const char* value, time_t last_modified, std::string_view etag) {
    if (value == nullptr) return true;
    if (is_entity_tag(value)) return !etag.empty() && strong_match(value, etag);
    if (last_modified == 0) return false;
    const time_t date = parse_http_date(value);
    return date != 0 && date == last_modified;
}

}  // namespace dv
