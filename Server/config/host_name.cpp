// Host names compared and split as DNS and the Host header have them.
#include "host_name.h"

namespace dv {

namespace {

// Works on ASCII alone, so the result doesn't depend on the locale as std::tolower would.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view without_final_dot(std::string_view name) {
    // One dot at most goes: "a.." becomes "a." and still differs from "a".
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    return name;
}

}  // namespace

bool same_host_name(std::string_view a, std::string_view b) {
    a = without_final_dot(a);
    b = without_final_dot(b);
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

name_and_port split_name_and_port(std::string_view value) {
    std::size_t colon = std::string_view::npos;
    if (!value.empty() && value.front() == '[') {
        const auto close = value.find(']');
        // The size test keeps the index in range when "]" ends the value; "[::1]:80" splits at
        // index 5.
        if (close != std::string_view::npos && close + 1 < value.size() && value[close + 1] == ':') colon = close + 1;
    } else {
        colon = value.find(':');
    }
    if (colon == std::string_view::npos) return {value, std::nullopt};
    // "host:" gives an empty port, not nullopt; both views point into the caller's text.
    return {value.substr(0, colon), value.substr(colon + 1)};
}

}  // namespace dv
