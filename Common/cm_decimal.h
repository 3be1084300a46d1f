/* Decimal numbers written strictly, as the configuration's counts and
 * ports, PROXY headers, Content-Length and byte ranges have them: one or
 * more of the digits 0-9 and nothing else (no blank, no sign, no other
 * byte); leading zeros are allowed. No value overflows: one above the
 * caller's bound is told apart as too large, however many digits it has.
 * C++ only; cm_atoi (cm_string.h) is the lenient C reading that atoi's
 * callers rely on. */
#ifndef CM_DECIMAL_H
#define CM_DECIMAL_H

#include <cstdint>
#include <limits>
#include <string_view>

enum class cm_decimal_fault : std::uint8_t {
    none,
    empty,       /* no byte at all */
    not_digits,  /* a byte other than a digit, wherever it is */
    too_large,   /* digits only, but above the bound */
};

struct cm_decimal {
    std::uint64_t value;  /* the number; the bound when too large; 0 otherwise */
    cm_decimal_fault fault;

    explicit operator bool() const { return fault == cm_decimal_fault::none; }
    /* Digits only, whether or not within the bound. */
    bool digits_only() const { return fault == cm_decimal_fault::none || fault == cm_decimal_fault::too_large; }
};

/* The number text writes, up to max. A byte that is not a digit is
 * not_digits even after digits that are already too large. */
cm_decimal cm_read_decimal(std::string_view text, std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

#endif
