// Target clean-up and percent-decoding for the request parser.
#include "http_path.h"

#include "cm_slashes.h"
#include "cm_string.h"

namespace dv {

namespace {

// Each function copies its input into new strings and leaves the input as it was. Slash runs are
// collapsed before dot segments are resolved, because the resolver takes the empty text between
// two slashes for a segment, and a ".." after it would remove that instead of a real name.
// Splitting off the query and decoding escapes are separate calls.
constexpr char kSlash = '/';
constexpr char kBackslash = '\\';
constexpr char kPercent = '%';
constexpr char kQuery = '?';
constexpr int kHexDigits = 2;

}  // namespace

std::string collapse_slashes(std::string_view target) {
    std::string out;
    out.reserve(target.size());
    const char* const end = target.data() + target.size();
    for (const char* p = target.data(); p != end; p = cm_after_slash_run(p, end)) out.push_back(*p);
    return out;
}

std::string remove_dot_segments(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    size_t pos = 0;
    for (;;) {
        const size_t slash = path.find(kSlash, pos);
        const bool last = slash == std::string_view::npos;
        const std::string_view segment = path.substr(pos, last ? std::string_view::npos : slash - pos);
        if (segment == "..") {
            // Drop the previous segment, keeping the "/" in front of it.
            if (!out.empty() && out.back() == kSlash) out.pop_back();
            // With out at "/a/b/", the pop leaves "/a/b" and the cut after the last slash leaves
            // "/a/". At the root the pop empties out, so the slash is put back below.
            const size_t keep = out.rfind(kSlash);
            if (keep != std::string::npos) out.resize(keep + 1);
            if (out.empty()) out.push_back(kSlash);
        } else if (segment != ".") {
            out.append(segment);
            if (!last) out.push_back(kSlash);
        }
        if (last) break;
        pos = slash + 1;
    }
    return out;
}

// The collapsed string is a temporary that lives until the end of this expression, long enough for
// the view taken of it.
std::string clean_target(std::string_view target) { return remove_dot_segments(collapse_slashes(target)); }

split_target split_query(std::string_view target) {
    const size_t mark = target.find(kQuery);
    if (mark == std::string_view::npos) return {std::string(target), std::nullopt};
    return {std::string(target.substr(0, mark)), std::string(target.substr(mark + 1))};
}

std::string percent_decode(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (size_t i = 0; i < path.size(); ++i) {
        const char c = path[i];
        if (c == kBackslash) continue;
        if (c != kPercent) {
            out.push_back(c);
            continue;
        }
        if (i + 1 == path.size()) break;
        // cm_hex reads exactly two bytes; a missing second digit reads as
        // the terminator, which counts 0.
        const char digits[kHexDigits + 1] = {path[i + 1], i + 2 < path.size() ? path[i + 2] : '\0', '\0'};
        const char byte = static_cast<char>(cm_hex(digits, kHexDigits));
        if (byte != kBackslash && byte != '\0') out.push_back(byte);
        // The loop's own increment steps over the "%". After a cut-off "%4" at the end, i lands
        // one past the size, so the loop condition has to be "<" and not "!=".
        i += kHexDigits;
    }
    return out;
}

}  // namespace dv
