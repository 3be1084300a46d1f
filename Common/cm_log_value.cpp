// Escaping and cutting the values of log lines.
#include "cm_log_value.h"

namespace cm {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";
constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kDelete = 0x7F;
constexpr std::size_t kEscapeWidth = 4;  // "\xHH"

bool needs_escape(char ch, std::string_view also) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < kFirstPrintable || c == kDelete) return true;
    // `also` holds a byte or two: a plain loop, run for every logged byte.
    for (const char a : also) {
        if (a == ch) return true;
    }
    return false;
}

}  // namespace

void append_log_value(std::string& out, std::string_view value, std::string_view also) {
    std::size_t used = 0;
    for (const char ch : value) {
        const bool escape = needs_escape(ch, also);
        used += escape ? kEscapeWidth : 1;
        if (used > kLogValueMax) {
            out += kLogCutMark;
            return;
        }
        if (escape) {
            const auto c = static_cast<unsigned char>(ch);
            const char escaped[kEscapeWidth] = {'\\', 'x', kHex[c >> 4], kHex[c & 0x0F]};
            out.append(escaped, sizeof escaped);
        } else {
            out.push_back(ch);
        }
    }
}

}  // namespace cm
