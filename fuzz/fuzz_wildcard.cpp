// The wildcard matcher against a reference: the same anchored rules ("*" any
// run, "?" one byte, everything else itself, case-sensitive) decided by a
// table over (pattern position, target position), which cannot take the
// wrong branch of a recursion.
//
// Input: pattern, a NUL byte, target. Both are kept short (patterns come from
// the configuration, targets are extensions and MIME types), but the pattern
// may hold any number of "*": a matcher that backtracks without bound shows
// as a time-out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dv_server.h"
#include "fuzz_check.h"

namespace {

constexpr size_t kMaxLength = 64;

bool reference_match(const std::string& p, const std::string& t) {
    // m[i][j]: pattern from i matches target from j.
    std::vector<std::vector<char>> m(p.size() + 1, std::vector<char>(t.size() + 1, 0));
    m[p.size()][t.size()] = 1;
    for (size_t i = p.size(); i-- > 0;) {
        for (size_t j = t.size() + 1; j-- > 0;) {
            if (p[i] == '*') {
                m[i][j] = m[i + 1][j] || (j < t.size() && m[i][j + 1]);
            } else if (j < t.size() && (p[i] == '?' || p[i] == t[j])) {
                m[i][j] = m[i + 1][j + 1];
            }
        }
    }
    return m[0][0] != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string in(reinterpret_cast<const char*>(data), size);
    const size_t cut = in.find('\0');
    std::string pattern = in.substr(0, cut);
    std::string target = cut == std::string::npos ? std::string() : in.substr(cut + 1);
    target = target.substr(0, target.find('\0'));
    if (pattern.size() > kMaxLength || target.size() > kMaxLength) return -1;

    const int got = dv_wildcard_match(pattern.c_str(), target.c_str());
    const bool want = reference_match(pattern, target);
    FUZZ_CHECK(got == (want ? 1 : 0), "dv_wildcard_match(\"%s\", \"%s\") gave %d", fuzz::shown(pattern).c_str(),
               fuzz::shown(target).c_str(), got);
    return 0;
}
