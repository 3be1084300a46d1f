// Values in log lines: escaped so that none can end its line or start
// another, and cut at a bound so that every line stays short enough to be
// written in one piece.
#ifndef CM_LOG_VALUE_H
#define CM_LOG_VALUE_H

#include <cstddef>
#include <string>
#include <string_view>

namespace cm {

// A value takes at most this many bytes of its line, escapes included;
inline constexpr std::size_t kLogValueMax = 1024;
// a value that was cut is followed by this mark. A backslash stands in a
// logged value only before "x" otherwise, so the mark cannot be mistaken for
// an escape.
inline constexpr std::string_view kLogCutMark = "\\...";

// Appends `value` to `out` with control bytes, DEL and every byte of `also`
// written as "\xHH"; past kLogValueMax bytes the rest is left out (an escape
// is never cut in two) and kLogCutMark follows.
void append_log_value(std::string& out, std::string_view value, std::string_view also = {});

}  // namespace cm

#endif
