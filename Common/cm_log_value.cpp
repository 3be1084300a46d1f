// Escaping and cutting the values of log lines.
#include "cm_log_value.h"

#include <cstdint>

#include "cm_string.h"

namespace cm {

namespace {

constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kDelete = 0x7F;
constexpr std::size_t kEscapeWidth = 4;  // "\xHH"

// The bytes that a value shows escaped: every control byte, DEL, and the
// caller's own few.
class escape_set {
    static constexpr unsigned kWordBits = 64;

public:
    explicit escape_set(std::string_view also) {
        static_assert(kFirstPrintable < kWordBits, "the control bytes fill part of the first word");
        bits_[0] = (std::uint64_t{1} << kFirstPrintable) - 1;
        add(kDelete);
        for (const char a : also) add(static_cast<unsigned char>(a));
    }
    bool has(char ch) const {
        const auto c = static_cast<unsigned char>(ch);
        return (bits_[c / kWordBits] >> (c % kWordBits) & 1u) != 0;
    }

private:
    static constexpr unsigned kByteValues = 256;
    void add(unsigned c) { bits_[c / kWordBits] |= std::uint64_t{1} << (c % kWordBits); }
    std::uint64_t bits_[kByteValues / kWordBits] = {};
};

}  // namespace

void append_log_value(std::string& out, std::string_view value, std::string_view also) {
    const escape_set escaped(also);
    std::size_t used = 0;  // never above kLogValueMax
    std::size_t at = 0;
    while (at < value.size()) {
        // The bytes that stand for themselves go in as one run.
        std::size_t end = at;
        while (end < value.size() && !escaped.has(value[end])) ++end;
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
