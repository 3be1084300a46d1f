// Rendering a response record into its head, and sending it with its body.
#include "response_record.h"

#include <sys/types.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <string>
#include <utility>

#include "cm_second_text.h"
#include "idle_board.h"
#include "request.h"
#include "response_send.h"
#include "signature.h"
#include "tls_connection.h"

namespace dv {

namespace {

constexpr std::string_view kCRLF = "\r\n";
constexpr std::string_view kNotModified = "304 Not Modified";
constexpr std::size_t kHeaderReserve = 256;
constexpr std::size_t kNumberSize = 24;  // an unsigned 64-bit number in decimal, and more

void append_two_digits(std::string& out, int value) {
    out.push_back(static_cast<char>('0' + value / 10 % 10));
    out.push_back(static_cast<char>('0' + value % 10));
}

void append_number(std::string& out, std::uint64_t value) {
    char digits[kNumberSize];
    const auto [end, err] = std::to_chars(digits, digits + sizeof digits, value);
    if (err == std::errc()) out.append(digits, end);
}

// "%a, %d %b %Y %H:%M:%S GMT" with the English names, whatever the locale.
bool append_http_date(std::string& out, time_t t) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    constexpr long long kYearBase = 1900;
    std::tm tm{};
    if (gmtime_r(&t, &tm) == nullptr) return false;
    char year[kNumberSize];
    const auto [end, err] = std::to_chars(year, year + sizeof year, tm.tm_year + kYearBase);
    if (err != std::errc()) return false;
    out.append(kDays[tm.tm_wday]).append(", ");
    append_two_digits(out, tm.tm_mday);
    out.append(" ").append(kMonths[tm.tm_mon]).append(" ").append(year, end).append(" ");
    append_two_digits(out, tm.tm_hour);
    out.push_back(':');
    append_two_digits(out, tm.tm_min);
    out.push_back(':');
    append_two_digits(out, tm.tm_sec);
    out.append(" GMT");
    return true;
}

// The date of the file last sent, kept: a connection mostly asks for the
// same files again.
bool append_last_modified(std::string& out, time_t mtime) {
    static time_t kept_time = 0;
    static std::string kept;
    if (kept.empty() || kept_time != mtime) {
        std::string text;
        if (!append_http_date(text, mtime)) return false;
        kept = std::move(text);
        kept_time = mtime;
    }
    out.append(kept);
    return true;
}

void add_header(std::string& out, std::string_view name, std::string_view value) {
    out.append(name).append(": ").append(value).append(kCRLF);
}

}  // namespace

void append_date_header(std::string& out, time_t now) {
    // The same line for every response of a second.
    constexpr std::size_t kMemoSize = 40;
    static cm::second_text<kMemoSize> memo;
    const std::string_view kept = memo.get(now, {}, [now](char* buffer, std::size_t size) {
        const date_line line(now);
        const std::string_view text = line.text();
        if (text.size() >= size) return std::size_t{0};
        text.copy(buffer, text.size());
        return text.size();
    });
    out.append(!kept.empty() ? kept : date_line(now).text());
}

date_line::date_line(time_t now) {
    // Built by hand, not with snprintf: the listening process sends its 503
    // with this, and printf's deep stack would dirty a page of the
    // listener's stack that every later fork copies.
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    constexpr int kYearBase = 1900;
    constexpr int kMaxYear = 9999;
    std::tm tm{};
    if (gmtime_r(&now, &tm) == nullptr) return;
    const int year = tm.tm_year + kYearBase;
    if (year < 0 || year > kMaxYear) return;
    std::size_t n = 0;
    auto put = [&](std::string_view text) {
        for (const char c : text) text_[n++] = c;
    };
    auto two = [&](int value) {
        text_[n++] = static_cast<char>('0' + value / 10 % 10);
        text_[n++] = static_cast<char>('0' + value % 10);
    };
    put("Date: ");
    put(kDays[tm.tm_wday]);
    put(", ");
    two(tm.tm_mday);
    put(" ");
    put(kMonths[tm.tm_mon]);
    put(" ");
    two(year / 100);
    two(year % 100);
    put(" ");
    two(tm.tm_hour);
    put(":");
    two(tm.tm_min);
    put(":");
    two(tm.tm_sec);
    put(" GMT\r\n");
    length_ = n;
}

namespace {

std::string_view signature() { return {dv_server, strnlen(dv_server, sizeof dv_server)}; }

// The number of body bytes that the response carries.
std::uint64_t body_length(const response& r) { return r.range ? r.range->length() : r.size; }

std::string head_of(const response& r) {
    std::string head;
    head.reserve(kHeaderReserve);
    head.append("HTTP/1.1 ").append(r.status).append(kCRLF);
    if (r.type != nullptr) add_header(head, "Content-Type", r.type);
    add_header(head, "Server", signature());
    append_date_header(head, time(nullptr));
    const std::uint64_t length = body_length(r);
    // A 304 never has a body; any other response on a kept connection must
    // say where its body ends, also when there is none.
    if (length == 0 && r.persist.keep && r.status != kNotModified) head.append("Content-Length: 0\r\n");
    if (length != 0) {
        head.append("Content-Length: ");
        append_number(head, length);
        head.append(kCRLF);
        if (r.mtime != 0) {
            const std::size_t mark = head.size();
            head.append("Last-Modified: ");
            if (append_last_modified(head, r.mtime)) {
                head.append(kCRLF);
            } else {
                head.resize(mark);
            }
        }
    }
    if (!r.etag.empty()) add_header(head, "ETag", r.etag);
    if (!r.vary.empty()) add_header(head, "Vary", r.vary);
    if (r.range) {
        head.append("Content-Range: bytes ");
        append_number(head, r.range->first);
        head.push_back('-');
        append_number(head, r.range->last);
        head.push_back('/');
        append_number(head, r.size);
        head.append(kCRLF);
    }
    for (const auto& [name, value] : r.headers) add_header(head, name, value);
    for (const auto& [name, value] : r.site_headers) add_header(head, name, value);
    // Over TLS, the host may tell browsers to use nothing else.
    const request* rq = current();
    if (const char* hsts = dv_tls::strict_transport_security_for(rq != nullptr ? rq->host.entry : &config.root))
        add_header(head, "Strict-Transport-Security", hsts);
    append_connection_lines(head, r.persist);
    head.append(kCRLF);
    return head;
}

// The bare 304: status line, Server, Date, the tag and the Connection
// line; nothing of the body.
response bare_not_modified(const response& full) {
    response r;
    r.status = kNotModified;
    r.etag = full.etag;
    r.vary = full.vary;
    r.site_headers = full.site_headers;
    r.persist = full.persist;
    return r;
}

bool skip_stream(FILE* f, std::uint64_t count) {
    if (count == 0) return true;
    if (count <= static_cast<std::uint64_t>(INT64_MAX) && fseeko(f, static_cast<off_t>(count), SEEK_CUR) == 0)
        return true;
    // A pipe cannot seek: what lies before the range is read and dropped.
    char buf[BUFSIZ];
    while (count > 0) {
        const std::size_t want = count < sizeof buf ? static_cast<std::size_t>(count) : sizeof buf;
        const std::size_t got = std::fread(buf, 1, want, f);
        if (got == 0) return false;
        count -= got;
    }
    return true;
}

bool send_body(transport& out, const std::string& head, const response& r) {
    const std::uint64_t first = r.range ? r.range->first : 0;
    const auto length = static_cast<std::size_t>(body_length(r));
    switch (r.source) {
    case body_source::memory: return send_all(out, head, r.memory + first, length);
    case body_source::stream:
        if (!skip_stream(r.stream, first)) return send_all(out, head.data(), head.size());
        return send_all(out, head, r.stream, length);
    case body_source::descriptor: return send_all(out, head, r.descriptor, static_cast<off_t>(first), length);
    case body_source::writer: return r.writer->send(out, head);
    case body_source::none: break;
    }
    return send_all(out, head.data(), head.size());
}

// The code at the start of a status text: "404 Not Found" is 404; 0 when
// there is none.
int status_code(std::string_view status) {
    constexpr std::size_t kCodeDigits = 3;
    int code = 0;
    for (std::size_t i = 0; i < kCodeDigits; ++i) {
        if (i >= status.size() || status[i] < '0' || status[i] > '9') return 0;
        code = code * 10 + (status[i] - '0');
    }
    return code;
}

// Notes what went out through `out` in the current request, when it is the
// current request's transport, for its access line.
void note_sent(transport& out, int status, std::uint64_t body, std::string_view head) {
    request* current_request = current();
    if (current_request == nullptr || &current_request->conn.transport() != &out) return;
    sent_response& sent = current_request->sent;
    sent.status = status;
    sent.body = body;
    if (current_request->keep_head) sent.head.assign(head);
}

bool has_body(const response& r) {
    if (r.head_only || body_length(r) == 0) return false;
    switch (r.source) {
    case body_source::memory: return r.memory != nullptr;
    case body_source::stream: return r.stream != nullptr;
    case body_source::descriptor: return r.descriptor >= 0;
    case body_source::writer: return r.writer != nullptr;
    case body_source::none: return false;
    }
    return false;
}

}  // namespace

response memory_response(int code, const char* type, std::string_view body) {
    response r;
    r.status = dv_http_status(code);
    r.type = type;
    r.source = body_source::memory;
    r.memory = reinterpret_cast<const unsigned char*>(body.data());
    r.size = body.size();
    return r;
}

bool not_modified(time_t mtime, time_t cmtime) { return mtime != 0 && cmtime != 0 && mtime <= cmtime; }

bool is_not_modified(const response& r) { return r.tag_matched || not_modified(r.mtime, r.cmtime); }

std::string render_head(const response& r) {
    if (is_not_modified(r)) return head_of(bare_not_modified(r));
    return head_of(r);
}

std::string render(const response& r) {
    std::string out = render_head(r);
    if (!is_not_modified(r) && r.source == body_source::memory && has_body(r)) {
        const std::uint64_t first = r.range ? r.range->first : 0;
        out.append(reinterpret_cast<const char*>(r.memory + first), static_cast<std::size_t>(body_length(r)));
    }
    return out;
}

bool send_response(transport& out, const response& r) {
    // A 304 leaves the body alone: neither stream nor memory is touched.
    const std::string head = render_head(r);
    const std::uint64_t before = bytes_sent();
    const bool bare = is_not_modified(r) || !has_body(r);
    const bool sent = bare ? send_all(out, head.data(), head.size()) : send_body(out, head, r);
    // The connection's last response has gone: its place under the caps may
    // go to the client's next connection, which can come at once.
    if (!r.persist.keep) dv_idle::set_finishing(getpid());
    const std::uint64_t count = bytes_sent() - before;
    note_sent(out, status_code(is_not_modified(r) ? kNotModified : r.status),
              count > head.size() ? count - head.size() : 0, head);
    return sent;
}

}  // namespace dv
