// Strict decimal numbers: what each text reads as, and why one is refused.
#include "cm_decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace {

using Fault = cm_decimal_fault;
constexpr std::uint64_t kAll = UINT64_MAX;

TEST(Decimal, EdgesOfTheRule) {
    using namespace std::string_view_literals;
    const struct {
        std::string_view text;
        std::uint64_t max;
        Fault fault;
        std::uint64_t value;
    } cases[] = {
        {"0", kAll, Fault::none, 0},
        {"7", kAll, Fault::none, 7},
        {"65535", 65535, Fault::none, 65535},
        {"0065535", 65535, Fault::none, 65535},  // leading zeros count nothing
        {"000", 0, Fault::none, 0},
        {"18446744073709551615", kAll, Fault::none, kAll},
        // Above the bound, at its edge and far past it: never wrapped.
        {"65536", 65535, Fault::too_large, 65535},
        {"1", 0, Fault::too_large, 0},
        {"9", 8, Fault::too_large, 8},
        {"18446744073709551616", kAll, Fault::too_large, kAll},
        {"99999999999999999999999999", 100, Fault::too_large, 100},
        // Nothing, a sign, blanks and other bytes anywhere.
        {"", kAll, Fault::empty, 0},
        {"+1", kAll, Fault::not_digits, 0},
        {"-1", kAll, Fault::not_digits, 0},
        {"-0", kAll, Fault::not_digits, 0},
        {" 1", kAll, Fault::not_digits, 0},
        {"1 ", kAll, Fault::not_digits, 0},
        {"1\n", kAll, Fault::not_digits, 0},
        {"12a", kAll, Fault::not_digits, 0},
        {"0x10", kAll, Fault::not_digits, 0},
        {"1.5", kAll, Fault::not_digits, 0},
        {"1\0"sv, kAll, Fault::not_digits, 0},
        {"\xd9\xa1", kAll, Fault::not_digits, 0},  // a digit of another script
        // A byte that is not a digit is told even after too many digits.
        {"99999999999999999999x", 100, Fault::not_digits, 0},
    };
    for (const auto& c : cases) {
        const std::string shown(c.text);
        const cm_decimal n = cm_read_decimal(c.text, c.max);
        EXPECT_EQ(n.fault, c.fault) << '"' << shown << "\" up to " << c.max;
        EXPECT_EQ(n.value, c.value) << '"' << shown << "\" up to " << c.max;
        EXPECT_EQ(static_cast<bool>(n), c.fault == Fault::none) << shown;
        EXPECT_EQ(n.digits_only(), c.fault == Fault::none || c.fault == Fault::too_large) << shown;
    }
}

TEST(Decimal, TheBoundIsAllNumbersWhenNoneIsGiven) {
    EXPECT_EQ(cm_read_decimal("18446744073709551615").value, UINT64_MAX);
    EXPECT_EQ(cm_read_decimal("18446744073709551616").fault, Fault::too_large);
}

}  // namespace
