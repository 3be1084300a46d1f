// The request parser's core, fed from a buffer. The same bytes are fed
// whole, in pieces of sizes taken from the input and one byte at a time:
// every way must give the same result and the same record, as a socket may
// deliver a request in any pieces. The result is compared with a reference
// phase machine, and a finished record is checked for what the handler
// relies on: a path that begins with "/" and holds no "." or ".." segment,
// no backslash; an exact version; a header list of name and value pairs;
// no body. Every record is freed twice (the second time must do nothing).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cm_log.h"
#include "dv_http.h"
#include "fuzz_check.h"
#include "fuzz_reference.h"
#include "http_parser.h"

namespace {

enum class outcome { more, done, bad };

struct record {
    outcome status = outcome::more;
    std::string method, path, version;
    std::optional<std::string> query;
    std::vector<std::string> headers;

    bool operator==(const record&) const = default;
};

record rejected() {
    record r;
    r.status = outcome::bad;
    return r;
}

// The phase machine as the server's rules describe it.
record reference_parse(std::string_view in) {
    record r;
    int phase = 0, nl = 0;
    bool have = false;
    std::string method, target, version, line;
    std::vector<std::string> headers;
    for (char c : in) {
        if (phase <= 1) {
            std::string& tok = phase == 0 ? method : target;
            if (c == ' ') {
                if (!have) return rejected();
                have = false;
                ++phase;
            } else {
                have = true;
                if (c != '\0') tok += c;
            }
        } else if (phase == 2) {
            if (c == '\r') continue;
            if (c == '\n') {
                if (!have || (version != "HTTP/1.1" && version != "HTTP/1.0")) return rejected();
                if (target.empty() || target[0] != '/') return rejected();
                phase = 3;
                nl = 1;
            } else {
                have = true;
                if (c != '\0') version += c;
            }
        } else {
            if (c == '\r') continue;
            if (c == '\n') {
                if (++nl == 2) {
                    const ref::target t = ref::finish(target);
                    r.status = outcome::done;
                    r.method = method;
                    r.path = t.path;
                    r.query = t.query;
                    r.version = version;
                    r.headers = headers;
                    return r;
                }
                const size_t colon = line.find(':');
                if (colon != std::string::npos) {
                    size_t v = colon + 1;
                    while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
                    headers.push_back(line.substr(0, colon));
                    headers.push_back(line.substr(v));
                }
                line.clear();
            } else {
                nl = 0;
                if (c != '\0') line += c;
            }
        }
    }
    return r;
}

record take(dv_http_request* req, dv::parse_status status) {
    record r;
    r.status = status == dv::parse_status::done  ? outcome::done
               : status == dv::parse_status::bad ? outcome::bad
                                                 : outcome::more;
    if (r.status == outcome::done) {
        FUZZ_CHECK(req->method && req->path && req->version && req->headers, "a finished record has a null field");
        FUZZ_CHECK(req->body == nullptr, "the body was filled");
        r.method = req->method;
        r.path = req->path;
        r.version = req->version;
        if (req->query) r.query = req->query;
        size_t n = 0;
        for (char** h = req->headers; *h != nullptr; ++h, ++n) r.headers.emplace_back(*h);
        FUZZ_CHECK(n % 2 == 0, "the header list holds %zu texts", n);
    } else {
        FUZZ_CHECK(!req->method && !req->path && !req->query && !req->version && !req->headers && !req->body,
                   "an unfinished or bad request left texts in the record");
    }
    return r;
}

// Feeds `in` in pieces whose sizes come from `sizes` (cycled; 0 means 1).
record parse_in_pieces(std::string_view in, std::string_view sizes) {
    dv_http_request req;
    dv::request_parser parser(&req);
    dv::parse_status status = dv::parse_status::more;
    size_t pos = 0, k = 0;
    while (pos < in.size() && status == dv::parse_status::more) {
        size_t n = sizes.empty() ? in.size() : static_cast<unsigned char>(sizes[k++ % sizes.size()]) % 64;
        if (n == 0) n = 1;
        n = std::min(n, in.size() - pos);
        status = parser.feed(in.data() + pos, n);
        pos += n;
    }
    if (status != dv::parse_status::more) {
        // Finished: what follows is ignored and the answer stays the same.
        const char more[] = "GET /x HTTP/1.0\r\n\r\n";
        FUZZ_CHECK(parser.feed(more, sizeof more - 1) == status, "a finished parser changed its answer");
    }
    record r = take(&req, status);
    dv_free_request(&req);
    dv_free_request(&req);
    FUZZ_CHECK(!req.method && !req.path && !req.headers, "dv_free_request left a field");
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The parser's verbose lines are formatted and written, to nowhere.
    logfile = std::fopen("/dev/null", "w");
    cm_do_log = true;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t nsizes = std::min<size_t>(data[0] % 8, size - 1);
    const std::string_view sizes(reinterpret_cast<const char*>(data + 1), nsizes);
    const std::string_view in(reinterpret_cast<const char*>(data + 1 + nsizes), size - 1 - nsizes);

    const record whole = parse_in_pieces(in, {});
    const record pieces = parse_in_pieces(in, sizes);
    const record bytes = parse_in_pieces(in, std::string_view("\1", 1));
    const std::string shown = fuzz::shown(in);
    FUZZ_CHECK(whole == pieces && whole == bytes, "\"%s\" parses differently in pieces", shown.c_str());

    const record want = reference_parse(in);
    FUZZ_CHECK(whole.status == want.status, "\"%s\": status %d, expected %d", shown.c_str(),
               static_cast<int>(whole.status), static_cast<int>(want.status));
    if (whole.status != outcome::done) return 0;
    FUZZ_CHECK(whole == want, "\"%s\": path \"%s\" (expected \"%s\")", shown.c_str(), fuzz::shown(whole.path).c_str(),
               fuzz::shown(want.path).c_str());
    FUZZ_CHECK(!whole.path.empty() && whole.path[0] == '/', "path \"%s\"", fuzz::shown(whole.path).c_str());
    FUZZ_CHECK(!ref::has_dot_segment(whole.path), "path \"%s\" keeps a dot segment", fuzz::shown(whole.path).c_str());
    FUZZ_CHECK(whole.path.find('\\') == std::string::npos, "path \"%s\" keeps a backslash",
               fuzz::shown(whole.path).c_str());
    FUZZ_CHECK(whole.version == "HTTP/1.1" || whole.version == "HTTP/1.0", "version \"%s\"",
               fuzz::shown(whole.version).c_str());
    return 0;
}
