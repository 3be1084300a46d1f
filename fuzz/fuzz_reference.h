// Reference versions of the request target's clean-up and decoding, written
// plainly from the rules the server follows, for the fuzz targets to
// compare against.
#ifndef DORV_FUZZ_REFERENCE_H
#define DORV_FUZZ_REFERENCE_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ref {

// Whether a "." or ".." segment is left in a path.
inline bool has_dot_segment(std::string_view path) {
    for (size_t pos = 0;;) {
        const size_t slash = path.find('/', pos);
        const std::string_view seg =
            path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
        if (seg == "." || seg == "..") return true;
        if (slash == std::string_view::npos) return false;
        pos = slash + 1;
    }
}

inline std::string collapse(std::string_view s) {
    std::string out;
    for (char c : s)
        if (!(c == '/' && !out.empty() && out.back() == '/')) out += c;
    return out;
}

// Cut at every "/"; each segment with its terminator, ".." climbs, "." goes.
inline std::string dots(std::string_view s) {
    std::vector<std::pair<std::string, bool>> segments;  // text, has a "/" after it
    size_t pos = 0;
    for (;;) {
        const size_t slash = s.find('/', pos);
        if (slash == std::string_view::npos) {
            segments.emplace_back(std::string(s.substr(pos)), false);
            break;
        }
        segments.emplace_back(std::string(s.substr(pos, slash - pos)), true);
        pos = slash + 1;
    }
    std::string out;
    for (const auto& [seg, slash] : segments) {
        if (seg == "..") {
            if (!out.empty() && out.back() == '/') out.pop_back();
            const size_t last = out.rfind('/');
            if (last != std::string::npos) out.erase(last + 1);
            if (out.empty()) out = "/";
        } else if (seg != ".") {
            out += seg;
            if (slash) out += '/';
        }
    }
    return out;
}

inline int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

inline std::string decode(std::string_view s) {
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '%') {
            if (i + 1 >= s.size()) break;
            const int hi = hexval(s[i + 1]);
            const int lo = i + 2 < s.size() ? hexval(s[i + 2]) : 0;
            const char byte = static_cast<char>(hi * 16 + lo);
            if (byte != '\\' && byte != '\0') out += byte;
            i += 3;
        } else {
            if (c != '\\') out += c;
            ++i;
        }
    }
    return out;
}

struct target {
    std::string path;
    std::optional<std::string> query;
};

// The whole road from the raw request target to the record's path and query.
// The query is cut off first: "//" and ".." in it are the query's own.
inline target finish(std::string_view raw) {
    target t;
    const size_t q = raw.find('?');
    if (q != std::string_view::npos) t.query = std::string(raw.substr(q + 1));
    t.path = dots(decode(dots(collapse(raw.substr(0, q)))));
    return t;
}

}  // namespace ref

#endif
