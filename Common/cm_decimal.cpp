// Strict decimal numbers.
#include "cm_decimal.h"

namespace {

constexpr std::uint64_t kBase = 10;

}  // namespace

cm_decimal cm_read_decimal(std::string_view text, std::uint64_t max) {
    if (text.empty()) return {0, cm_decimal_fault::empty};
    std::uint64_t value = 0;
    // Once set, this stays set and value stops growing.
    bool over = false;
    for (const char c : text) {
        if (c < '0' || c > '9') return {0, cm_decimal_fault::not_digits};
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // value * 10 + digit <= max, asked without overflowing.
        if (over || digit > max || value > (max - digit) / kBase) {
            // With max 255, "256" gets here at the 6, since 25 is above (255 - 6) / 10 = 24. The
            // loop still runs on, because a later non-digit changes the answer.
            over = true;
        } else {
            value = value * kBase + digit;
        }
    }
    if (over) return {max, cm_decimal_fault::too_large};
    return {value, cm_decimal_fault::none};
}
