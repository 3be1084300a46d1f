// Access-log formats: the server's own line ("default"), Apache's common
// and combined formats, and format strings of Apache's % letters, compiled
// once when the configuration is read and rendered once per request.
#ifndef DV_ACCESS_FORMAT_H
#define DV_ACCESS_FORMAT_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dv {

// One piece of a compiled format.
struct access_item {
    enum class kind {
        text,          // the literal `text`
        remote,        // %h %a: the client's address
        dash,          // %l %u: no identity and no user
        time,          // %t: "[25/Dec/2026:21:00:00 +0000]"
        request_line,  // %r: method, target and version
        status,        // %>s %s
        bytes_clf,     // %b: body bytes, "-" for none
        bytes,         // %B: body bytes, "0" for none
        micros,        // %D
        seconds,       // %T
        in_header,     // %{NAME}i: `header` indexes the logged request headers
        out_header,    // %{NAME}o: `text` is the name
        server_name,   // %v: the name of the host entry that served
        host_name,     // %V: the name that the request gave
        port,          // %p: the listening port
        url_path,      // %U
        query,         // %q: "?" and the query, or nothing
        method,        // %m
        protocol,      // %H
    };
    kind what;
    std::string text;
    std::size_t header = 0;
};

struct access_format {
    bool default_line = false;  // the server's own line, written as every forced line
    std::vector<access_item> items;
    bool uses_out_headers = false;
};

// The request headers that some format logs: their values are copied when
// the request arrives, before a module can change the headers. A format
// names them by their index here.
class logged_headers {
public:
    std::size_t index_of(std::string_view name);
    const std::vector<std::string>& names() const { return names_; }
    void clear() { names_.clear(); }

private:
    std::vector<std::string> names_;
};

// The format named `spec` ("default", "common", "combined") or the format
// string `spec`; nullopt with a reason in `error` for a letter that is not
// known, a "%{NAME}" without "i" or "o" after it, or a lone "%" at the end.
std::optional<access_format> compile_access_format(std::string_view spec, logged_headers& headers, std::string& error);

// What a line tells of one request.
struct access_record {
    std::string_view client;
    std::string_view time;          // "[...]" as %t writes it
    std::string_view default_time;  // the time of the server's own line
    std::string_view method;
    std::string_view path;
    const char* query = nullptr;  // null: none
    std::string_view version;
    const std::vector<std::optional<std::string>>* in_headers = nullptr;  // by logged_headers index
    std::string_view out_head;          // the head as sent, for %{NAME}o; empty: not kept
    int status = 0;                     // 0: not known
    std::optional<std::uint64_t> body;  // the body bytes sent; nullopt: not known
    std::int64_t micros = 0;
    std::string_view server_name;
    std::string_view host_name;
    int port = 0;
    // False for a connection whose request was never read (the listener's
    // 503 at a cap): the request's fields are then "-".
    bool request_read = true;
};

// The line without its line feed. Values are escaped and cut as in every
// log line (cm_log_value.h); the quote and the backslash are escaped too.
std::string render_access_line(const access_format& format, const access_record& record);
// The same appended to out (a buffer kept for it allocates nothing).
void append_access_line(std::string& out, const access_format& format, const access_record& record);

// The time of the server's own access line: local time,
// "%a, %d %b %Y %H:%M:%S %Z".
std::string default_access_time(time_t when);
// The same appended to out.
void append_default_access_time(std::string& out, time_t when);

// The time as %t writes it: local time, "[%d/%b/%Y:%H:%M:%S %z]" with the
// English month names; into `out` without allocating.
inline constexpr std::size_t kAccessTimeSize = 32;
// With `utc_offset` (seconds east of UTC) the local time is that offset
// from UTC, without asking the time zone: the listening process writes its
// lines so, as the time-zone code's deep stack would dirty a page of its
// stack that every later fork copies.
std::string_view format_access_time(char (&out)[kAccessTimeSize], time_t when,
                                    std::optional<long> utc_offset = std::nullopt);
// The local time's offset from UTC now, in seconds.
long local_utc_offset();
std::string access_time(time_t when);

}  // namespace dv

#endif
