// Escaping and cutting the values of log lines.
#include "cm_log_value.h"

#include "cm_string.h"

namespace cm {

namespace {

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
    std::size_t used = 0;  // never above kLogValueMax
    std::size_t at = 0;
    while (at < value.size()) {
        // The bytes that stand for themselves go in as one run.
        std::size_t end = at;
        while (end < value.size() && !needs_escape(value[end], also)) ++end;
        if (end > at) {
            const std::size_t room = kLogValueMax - used;
            if (end - at > room) {
                out.append(value.substr(at, room));
                out += kLogCutMark;
                return;
            }
            out.append(value.substr(at, end - at));
            used += end - at;
            at = end;
            continue;
        }
        used += kEscapeWidth;
        if (used > kLogValueMax) {
            out += kLogCutMark;
            return;
        }
        cm_append_hex_escape(out, "\\x", static_cast<unsigned char>(value[at]));
        ++at;
    }
}

}  // namespace cm
