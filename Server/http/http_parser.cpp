// The request parser's phase machine: method, target, version, header
// lines. Bytes are interpreted here and nowhere else.
#include "http_parser.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cm_log.h"
#include "http_path.h"

namespace dv {

namespace {

constexpr const char* kLogName = "HTTP";
constexpr char kSpace = ' ';
constexpr char kTab = '\t';
constexpr char kCR = '\r';
constexpr char kLF = '\n';
constexpr char kColon = ':';
// The LF of the request line counts as the first of the run; the second LF
// in a row ends the header block.
constexpr int kLinesToEnd = 2;

bool supported_version(const std::string& v) { return v == "HTTP/1.1" || v == "HTTP/1.0"; }

// A NUL byte still counts as a byte of its token but is not stored, so no
// text of the record ever holds one.
void append(std::string& token, char c) {
    if (c != '\0') token.push_back(c);
}

char* heap_copy(const std::string& s) {
    char* p = static_cast<char*>(std::malloc(s.size() + 1));
    if (p != nullptr) std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

void clear_record(dv_http_request* req) {
    req->method = req->path = req->query = req->version = req->body = nullptr;
    req->headers = nullptr;
}

}  // namespace

request_parser::request_parser(dv_http_request* out) noexcept : out_(out) { clear_record(out_); }

parse_status request_parser::feed(const char* data, std::size_t len, std::size_t& used) noexcept {
    if (phase_ == phase::done) return parse_status::done;
    if (phase_ == phase::bad) return parse_status::bad;
    std::size_t i = 0;
    try {
        while (i < len) {
            // Bytes that only extend the current token or line are taken
            // as a run; the bytes that mean something go one by one.
            const std::size_t run = plain_run(data + i, std::min(len - i, DV_MAX_REQUEST_BYTES - seen_));
            if (run > 0) {
                take_run(data + i, run);
                seen_ += run;
                i += run;
                continue;
            }
            if (++seen_ > DV_MAX_REQUEST_BYTES) {
                used += i;
                return fail();
            }
            const parse_status s = step(data[i++]);
            if (s != parse_status::more) {
                used += i;
                return s;
            }
        }
        used += i;
        return parse_status::more;
    } catch (const std::bad_alloc&) {
        used += i;
        return fail();
    }
}

// How many bytes from data on step() would only append, one by one, to the
// token or line of the current phase: every byte but a space in the method
// and the target (a CR or an LF there is part of the token, which is then
// refused), every byte but CR and LF in the version and the header lines;
// and a NUL byte, which counts but is not stored, ends a run everywhere.
std::size_t request_parser::plain_run(const char* data, std::size_t len) const noexcept {
    // A plain loop: the runs are short (a token, a header line), too short
    // for a library search to pay for its call.
    std::size_t n = 0;
    switch (phase_) {
    case phase::method:
    case phase::target:
        while (n < len && data[n] != kSpace && data[n] != '\0') ++n;
        break;
    case phase::version:
    case phase::headers:
        while (n < len && data[n] != kCR && data[n] != kLF && data[n] != '\0') ++n;
        break;
    case phase::done:
    case phase::bad: break;
    }
    return n;
}

void request_parser::take_run(const char* data, std::size_t len) {
    switch (phase_) {
    case phase::method: method_.append(data, len); break;
    case phase::target: target_.append(data, len); break;
    case phase::version: version_.append(data, len); break;
    case phase::headers:
        line_.append(data, len);
        nl_ = 0;
        return;
    case phase::done:
    case phase::bad: return;
    }
    have_token_ = true;
}

parse_status request_parser::step(char c) {
    switch (phase_) {
    case phase::method:
    case phase::target: {
        std::string& token = phase_ == phase::method ? method_ : target_;
        if (c == kSpace) {
            if (!have_token_) return fail();
            have_token_ = false;
            phase_ = phase_ == phase::method ? phase::target : phase::version;
            return parse_status::more;
        }
        have_token_ = true;
        append(token, c);
        return parse_status::more;
    }
    case phase::version:
        if (c == kCR) return parse_status::more;
        if (c == kLF) return end_request_line();
        have_token_ = true;
        append(version_, c);
        return parse_status::more;
    case phase::headers:
        if (c == kCR) return parse_status::more;
        if (c == kLF) {
            if (++nl_ == kLinesToEnd) return finish();
            end_header_line();
            return parse_status::more;
        }
        nl_ = 0;
        append(line_, c);
        return parse_status::more;
    case phase::done: return parse_status::done;
    case phase::bad: break;
    }
    return parse_status::bad;
}

parse_status request_parser::end_request_line() {
    if (!have_token_) return fail();
    if (!supported_version(version_)) {
        cm_log(kLogName, "Bad HTTP Version");
        return fail();
    }
    if (target_.empty() || target_.front() != '/') return fail();
    // Only the path is cleaned up: "//" and ".." in the query are the
    // query's, and applying them to the path would name another resource
    // than a proxy in front of the server sees.
    const std::size_t query = target_.find('?');
    target_ = query == std::string::npos ? clean_target(target_)
                                         : clean_target(std::string_view(target_).substr(0, query)) +
                                               target_.substr(query);
    cm_log(kLogName, "Request: %s %s %s", method_.c_str(), target_.c_str(), version_.c_str());
    phase_ = phase::headers;
    nl_ = 1;
    return parse_status::more;
}

void request_parser::end_header_line() {
    const std::size_t colon = line_.find(kColon);
    if (colon != std::string::npos) {
        // Room for the headers of a usual request at once.
        constexpr std::size_t kHeadersReserved = 16;
        if (headers_.capacity() == 0) headers_.reserve(kHeadersReserved);
        std::size_t start = colon + 1;
        while (start < line_.size() && (line_[start] == kSpace || line_[start] == kTab)) ++start;
        headers_.emplace_back(line_.substr(0, colon), line_.substr(start));
        cm_log(kLogName, "Header: %s: %s", headers_.back().first.c_str(), headers_.back().second.c_str());
    }
    line_.clear();
}

parse_status request_parser::finish() {
    split_target split = split_query(target_);
    // Decoding can bring back "." and ".." segments; "//" that it creates
    // is kept.
    const std::string path = remove_dot_segments(percent_decode(split.path));

    dv_http_request* r = out_;
    const std::size_t slots = 2 * headers_.size() + 1;
    r->headers = static_cast<char**>(std::calloc(slots, sizeof(char*)));
    r->method = heap_copy(method_);
    r->path = heap_copy(path);
    r->version = heap_copy(version_);
    bool ok = r->headers != nullptr && r->method != nullptr && r->path != nullptr && r->version != nullptr;
    if (ok && split.query) ok = (r->query = heap_copy(*split.query)) != nullptr;
    for (std::size_t i = 0; ok && i < headers_.size(); ++i) {
        ok = (r->headers[2 * i] = heap_copy(headers_[i].first)) != nullptr &&
             (r->headers[2 * i + 1] = heap_copy(headers_[i].second)) != nullptr;
    }
    if (!ok) return fail();
    phase_ = phase::done;
    return parse_status::done;
}

parse_status request_parser::fail() {
    dv_free_request(out_);
    phase_ = phase::bad;
    method_.clear();
    target_.clear();
    version_.clear();
    line_.clear();
    headers_.clear();
    return parse_status::bad;
}

}  // namespace dv
