// Compiling and rendering access-log formats.
#include "access_format.h"

#include <strings.h>

#include <charconv>
#include <cstdio>
#include <ctime>

#include "cm_log_value.h"
#include "cm_second_text.h"
#include "cm_string.h"
#include "handler_request.h"

namespace dv {

namespace {

// Compiles an access-log format string into a list of items once, then renders each request's
// record by walking that list, so no format text is parsed per request. Request headers are tied
// together by number: compiling registers each name in a logged_headers and keeps its index in the
// item, and the record's in_headers must follow that same order. Response headers are instead
// searched for by name in the response head while rendering. The format "default" bypasses the
// item walk and goes through access_line. The time functions at the end produce text in the two
// styles, bracketed and default.
constexpr std::string_view kCommon = "%h %l %u %t \"%r\" %>s %b";
constexpr std::string_view kCombined = "%h %l %u %t \"%r\" %>s %b \"%{Referer}i\" \"%{User-Agent}i\"";
// Passed along with every value written by append_value: the formats above put values between
// quotes, where a bare quote from a client would end the field early.
constexpr std::string_view kEscaped = "\"\\";
constexpr std::int64_t kMicrosPerSecond = 1000000;
constexpr std::size_t kLineReserve = 256;

using kind = access_item::kind;

// Several letters share a kind: %h and %a both give the client, %l and %u are a fixed dash. An
// empty result becomes the "unknown letter" error of the compiler.
std::optional<kind> kind_of(char letter) {
    switch (letter) {
    case 'h':
    case 'a': return kind::remote;
    case 'l':
    case 'u': return kind::dash;
    case 't': return kind::time;
    case 'r': return kind::request_line;
    case 's': return kind::status;
    case 'b': return kind::bytes_clf;
    case 'B': return kind::bytes;
    case 'D': return kind::micros;
    case 'T': return kind::seconds;
    case 'v': return kind::server_name;
    case 'V': return kind::host_name;
    case 'p': return kind::port;
    case 'U': return kind::url_path;
    case 'q': return kind::query;
    case 'm': return kind::method;
    case 'H': return kind::protocol;
    default: return std::nullopt;
    }
}

// The compiler hands over literal text one byte at a time; merging it into the last text item
// keeps a run such as the blank and quote before %r as one item instead of two.
void add_text(access_format& format, std::string_view text) {
    if (!format.items.empty() && format.items.back().what == kind::text) {
        format.items.back().text += text;
    } else {
        format.items.push_back({kind::text, std::string(text)});
    }
}

void append_value(std::string& out, std::string_view value) { cm::append_log_value(out, value, kEscaped); }

void append_number(std::string& out, std::uint64_t value) {
    // The largest 64-bit value has 20 digits, so the conversion always fits.
    char digits[24];
    const auto [end, err] = std::to_chars(digits, digits + sizeof digits, value);
    if (err == std::errc()) out.append(digits, end);
}

// The value of header `name` in a response head, or nullopt.
std::optional<std::string_view> head_value(std::string_view head, std::string_view name) {
    // Starting at the first line end skips the status line. At each turn `at` stands on the line
    // end before the header to be examined.
    std::size_t at = head.find("\r\n");
    while (at != std::string_view::npos && at + 2 < head.size()) {
        const std::size_t start = at + 2;
        const std::size_t end = head.find("\r\n", start);
        // An empty line closes the head; a last line without its line end is not examined.
        if (end == std::string_view::npos || end == start) break;
        const std::string_view line = head.substr(start, end - start);
        const std::size_t colon = line.find(':');
        // The colon's place is compared first: it rejects names of another length and lines
        // without a colon, and keeps strncasecmp inside the line. The first header that matches
        // wins.
        if (colon == name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            // A view into the head, valid only as long as the head's text is.
            return value;
        }
        at = end;
    }
    return std::nullopt;
}

// What a request's field shows when no request was read.
bool unread(const access_item& item) {
    // Kinds not listed here still go through their own case in append_item, so the time or the
    // status is shown even when no request was read.
    switch (item.what) {
    case kind::request_line:
    case kind::url_path:
    case kind::method:
    case kind::protocol:
    case kind::in_header:
    case kind::host_name: return true;
    default: return false;
    }
}

void append_item(std::string& out, const access_item& item, const access_record& r) {
    if (!r.request_read && unread(item)) {
        out += '-';
        return;
    }
    switch (item.what) {
    case kind::text: out += item.text; return;
    case kind::remote: append_value(out, r.client.empty() ? "-" : r.client); return;
    case kind::dash: out += '-'; return;
    case kind::time: out += r.time; return;
    case kind::request_line: {
        append_value(out, r.method);
        out += ' ';
        // The path as the parser delivers it is decoded: it is written as a
        // target again, so that a blank in it cannot split the field.
        std::string target;
        cm_append_path_escaped(target, r.path);
        // A null query means the target had none; an empty one still leaves its "?" in the line.
        if (r.query != nullptr) target.append("?").append(r.query);
        append_value(out, target);
        out += ' ';
        append_value(out, r.version);
        return;
    }
    case kind::status:
        // Status 0 stands for no status and is shown as a dash.
        if (r.status == 0) {
            out += '-';
        } else {
            append_number(out, static_cast<std::uint64_t>(r.status));
        }
        return;
    case kind::bytes_clf:
        // %b shows a dash for a body of zero bytes as well as for an unknown size; %B below writes
        // 0 for the former.
        if (!r.body || *r.body == 0) {
            out += '-';
        } else {
            append_number(out, *r.body);
        }
        return;
    case kind::bytes:
        if (!r.body) {
            out += '-';
        } else {
            append_number(out, *r.body);
        }
        return;
    case kind::micros: append_number(out, static_cast<std::uint64_t>(r.micros)); return;
    // Whole seconds, rounded down: 1999999 microseconds give 1.
    case kind::seconds: append_number(out, static_cast<std::uint64_t>(r.micros / kMicrosPerSecond)); return;
    case kind::in_header: {
        // The index was given out by logged_headers::index_of at compile time; a record without
        // headers, or with fewer than that, yields a dash.
        const std::optional<std::string>* value =
            r.in_headers != nullptr && item.header < r.in_headers->size() ? &(*r.in_headers)[item.header] : nullptr;
        if (value == nullptr || !value->has_value()) {
            out += '-';
        } else {
            append_value(out, **value);
        }
        return;
    }
    case kind::out_header: {
        // For this kind item.text holds the header's name, not literal text.
        const auto value = head_value(r.out_head, item.text);
        if (!value) {
            out += '-';
        } else {
            append_value(out, *value);
        }
        return;
    }
    case kind::server_name: append_value(out, r.server_name); return;
    case kind::host_name: append_value(out, r.host_name); return;
    // A negative port would turn into a huge number in the unsigned cast, so it is written as 0.
    case kind::port: append_number(out, static_cast<std::uint64_t>(r.port < 0 ? 0 : r.port)); return;
    case kind::url_path: append_value(out, r.path); return;
    case kind::query:
        // The "?" belongs to the field, so "%U%q" joins up without one in the format; a request
        // without a query adds nothing at all.
        if (r.query != nullptr) {
            out += '?';
            append_value(out, r.query);
        }
        return;
    case kind::method: append_value(out, r.method); return;
    case kind::protocol: append_value(out, r.version); return;
    }
}

}  // namespace

// Returns the index of a name already registered, in any letter case, or appends it. Indexes held
// by compiled items stay valid because names are only added at the end, and formats compiled with
// the same object share one slot per header.
std::size_t logged_headers::index_of(std::string_view name) {
    for (std::size_t i = 0; i < names_.size(); ++i) {
        if (names_[i].size() == name.size() && strncasecmp(names_[i].data(), name.data(), name.size()) == 0) return i;
    }
    names_.emplace_back(name);
    return names_.size() - 1;
}

// On failure the result is empty and error says why; names registered before the bad spot remain
// in headers. On success error is left untouched.
std::optional<access_format> compile_access_format(std::string_view spec, logged_headers& headers, std::string& error) {
    access_format format;
    if (spec == "default") {
        format.default_line = true;
        // render_access_line reads the User-Agent index from the first item, so this item must
        // stay at the front.
        format.items.push_back({kind::in_header, "User-Agent", headers.index_of("User-Agent")});
        return format;
    }
    if (spec == "common") spec = kCommon;
    if (spec == "combined") spec = kCombined;
    // Each branch leaves i on the last byte it consumed, and the loop's own step moves past it.
    for (std::size_t i = 0; i < spec.size(); ++i) {
        const char c = spec[i];
        if (c != '%') {
            add_text(format, spec.substr(i, 1));
            continue;
        }
        if (++i == spec.size()) {
            error = "a lone % at the end";
            return std::nullopt;
        }
        if (spec[i] == '%') {
            add_text(format, "%");
            continue;
        }
        if (spec[i] == '{') {
            const std::size_t close = spec.find('}', i);
            // Refuses a missing "}", nothing after it, and an empty name. In "%{Referer}i", i is 1
            // and close is 9, so the name is the 7 bytes from 2 and the letter is at 10.
            if (close == std::string_view::npos || close + 1 >= spec.size() || close == i + 1) {
                error = "%{NAME} needs a name and i or o after it";
                return std::nullopt;
            }
            const std::string_view name = spec.substr(i + 1, close - i - 1);
            const char letter = spec[close + 1];
            if (!is_token(name) || (letter != 'i' && letter != 'o')) {
                error = "%{NAME} needs a header name and i or o after it";
                return std::nullopt;
            }
            if (letter == 'i') {
                format.items.push_back({kind::in_header, std::string(name), headers.index_of(name)});
            } else {
                format.items.push_back({kind::out_header, std::string(name)});
                // Tells the caller that rendering needs the response head in the record's
                // out_head.
                format.uses_out_headers = true;
            }
            i = close + 1;
            continue;
        }
        // The mark is accepted and dropped: "%>s", "%<s" and "%s" compile to the same item.
        if (spec[i] == '>' || spec[i] == '<') {
            if (i + 1 == spec.size() || spec[i + 1] != 's') {
                error = "only s may follow % and > or <";
                return std::nullopt;
            }
            ++i;
        }
        const auto what = kind_of(spec[i]);
        if (!what) {
            error = std::string("unknown letter %") + spec[i];
            return std::nullopt;
        }
        format.items.push_back({*what, {}});
    }
    return format;
}

std::string render_access_line(const access_format& format, const access_record& record) {
    if (format.default_line) {
        // The line that the server writes without an access log of its own.
        const std::size_t agent = format.items.front().header;
        const bool known = record.in_headers != nullptr && agent < record.in_headers->size() &&
                           (*record.in_headers)[agent].has_value();
        return access_line(record.default_time, record.method, record.path, record.version,
                           known ? std::string_view(*(*record.in_headers)[agent]) : std::string_view{});
    }
    std::string line;
    line.reserve(kLineReserve);
    append_access_line(line, format, record);
    return line;
}

void append_access_line(std::string& out, const access_format& format, const access_record& record) {
    // The two renderers call each other, but each for the opposite value of default_line, so the
    // calls end after one step.
    if (format.default_line) {
        out += render_access_line(format, record);
        return;
    }
    for (const access_item& item : format.items) append_item(out, item, record);
}

namespace {

// Returns 0 when the time cannot be converted or does not fit in size bytes.
std::size_t format_default_time(time_t when, char* out, std::size_t size) {
    struct tm local {};
    if (localtime_r(&when, &local) == nullptr) return 0;
    return strftime(out, size, "%a, %d %b %Y %H:%M:%S %Z", &local);
}

}  // namespace

std::string default_access_time(time_t when) {
    std::string text;
    append_default_access_time(text, when);
    return text;
}

void append_default_access_time(std::string& out, time_t when) {
    // Room for the time in every usual time zone; a longer one is formatted
    // each time.
    constexpr std::size_t kMemoSize = 48;
    // Kept across calls, so that lines logged within the same second can reuse the text.
    static cm::second_text<kMemoSize> memo;
    const std::string_view kept = memo.get(when, cm::local_zone(), [when](char* buffer, std::size_t size) {
        return format_default_time(when, buffer, size);
    });
    if (!kept.empty()) {
        out += kept;
        return;
    }
    constexpr std::size_t kTimeBufferSize = 513;
    // Starts out empty, so a time that cannot be converted appends nothing.
    char buffer[kTimeBufferSize] = "";
    format_default_time(when, buffer, sizeof buffer);
    out += buffer;
}

// The offset in seconds that holds now, or 0 when the time cannot be converted. A caller that
// keeps it for format_access_time does not follow a later change to or from summer time.
long local_utc_offset() {
    const time_t now = time(nullptr);
    std::tm tm{};
    return localtime_r(&now, &tm) != nullptr ? tm.tm_gmtoff : 0;
}

// Writes a form such as "[05/Mar/2024:14:07:09 -0330]", 28 bytes, without a terminating null. The
// result is a view into out. A given utc_offset replaces the lookup of the local zone.
std::string_view format_access_time(char (&out)[kAccessTimeSize], time_t when, std::optional<long> utc_offset) {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    constexpr long kSecondsPerMinute = 60;
    constexpr long kMinutesPerHour = 60;
    constexpr int kYearBase = 1900;
    constexpr int kMaxYear = 9999;
    std::tm tm{};
    bool converted = false;
    if (utc_offset) {
        // Shifting the time first makes gmtime_r yield the wall-clock fields of that zone. It also
        // sets its own offset of zero, so the real one has to be stored after the call.
        const time_t shifted = when + static_cast<time_t>(*utc_offset);
        converted = gmtime_r(&shifted, &tm) != nullptr;
        tm.tm_gmtoff = *utc_offset;
    } else {
        converted = localtime_r(&when, &tm) != nullptr;
    }
    // A failed conversion takes the same way out as a year that does not fit four digits: a single
    // dash.
    const int year = converted ? tm.tm_year + kYearBase : -1;
    if (year < 0 || year > kMaxYear) {
        out[0] = '-';
        return {out, 1};
    }
    const long offset = tm.tm_gmtoff / kSecondsPerMinute;
    // The sign is written separately, as a negative remainder would not give digits. An offset of
    // -12600 seconds is -210 minutes, hence "-", 210 / 60 = 03 and 210 % 60 = 30.
    const long magnitude = offset < 0 ? -offset : offset;
    std::size_t n = 0;
    auto put = [&](char c) { out[n++] = c; };
    auto two = [&](long value) {
        put(static_cast<char>('0' + value / 10 % 10));
        put(static_cast<char>('0' + value % 10));
    };
    put('[');
    two(tm.tm_mday);
    put('/');
    for (const char* m = kMonths[tm.tm_mon]; *m != '\0'; ++m) put(*m);
    put('/');
    two(year / 100);
    two(year % 100);
    put(':');
    two(tm.tm_hour);
    put(':');
    two(tm.tm_min);
    put(':');
    two(tm.tm_sec);
    put(' ');
    put(offset < 0 ? '-' : '+');
    two(magnitude / kMinutesPerHour);
    two(magnitude % kMinutesPerHour);
    put(']');
    return {out, n};
}

std::string access_time(time_t when) {
    char text[kAccessTimeSize];
    // Copied into a string because the view points into the local buffer.
    return std::string(format_access_time(text, when));
}

}  // namespace dv
