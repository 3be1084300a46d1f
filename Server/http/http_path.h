// The request target's clean-up: runs of "/" collapsed, "." and ".."
// segments resolved, the query split off and the path percent-decoded.
// Each step is a pure function over bytes, so each can be tested and fuzzed
// on its own. They may throw std::bad_alloc; nothing else.
#ifndef DV_HTTP_PATH_H
#define DV_HTTP_PATH_H

#include <optional>
#include <string>
#include <string_view>

namespace dv {

// Every run of "/" becomes a single "/".
std::string collapse_slashes(std::string_view target);

// Resolves "." and ".." segments from left to right. ".." removes the
// segment before it but never climbs above "/"; "." disappears with the
// "/" after it; every other segment, the empty one included, stays with
// its "/". Runs of "/" are left alone.
std::string remove_dot_segments(std::string_view path);

// The first clean-up, done on the path of the target (before its "?", if
// any; the query is left as it came): collapse_slashes, then
// remove_dot_segments.
std::string clean_target(std::string_view target);

struct split_target {
    std::string path;
    std::optional<std::string> query;  // empty when "?" is the last byte
};

// Cuts the target at its first "?"; without one there is no query.
split_target split_query(std::string_view target);

// Decodes "%XY" escapes (case-blind hex, any other character counts as 0,
// a missing second digit too). A "%" at the very end is dropped. A decoded
// or literal backslash is dropped, and a decoded NUL adds nothing, so the
// result never holds either byte.
std::string percent_decode(std::string_view path);

}  // namespace dv

#endif
