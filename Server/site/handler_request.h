// What the request handler reads out of a request, as small pure functions.
#ifndef DV_HANDLER_REQUEST_H
#define DV_HANDLER_REQUEST_H

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace dv {

// The value of the last header called `name` (compared case-insensitively)
// in a null-terminated name/value list, or null.
const char* last_header(char** headers, const char* name);

// How many headers are called `name` (compared case-insensitively).
std::size_t header_count(char** headers, const char* name);

// Both at once, in one pass: the last value and the count.
struct header_found {
    const char* last;
    std::size_t count;
};
header_found find_header(char** headers, const char* name);

// Whether the headers announce a request body: a Transfer-Encoding, or a
// Content-Length other than zero (an unreadable one counts as a body).
bool body_announced(char** headers);

// Whether text is an RFC 9110 token (section 5.6.2): one or more tchar, the
// letters, digits and "!#$%&'*+-.^_`|~". Methods are tokens.
bool is_token(std::string_view text);

// The If-Modified-Since time: seconds since the epoch, or 0 when the value
// is not exactly of the form "Sun, 06 Nov 1994 08:49:37 GMT".
time_t parse_http_date(const char* value);

// The Host value split at the ':' that ends its name, the first one or, for
// an IPv6 literal, the one right after its "]" (which the name keeps); the
// port is read like atoi (but without overflow) from what follows, 80
// without such a ':'.
struct host_port {
    std::string host;
    int port;
};
host_port split_host(std::string_view value);

// One access-log line: " - [time] \"METHOD PATH VERSION\" \"AGENT\"". Control
// bytes, '"' and '\' in method, path and agent are written as \xHH so that a
// request can neither forge nor split log lines.
std::string access_line(std::string_view time, std::string_view method, std::string_view path, std::string_view version,
                        std::string_view agent);
// What follows the time, "] \"METHOD PATH VERSION\" \"AGENT\"", appended to
// out after the time that the caller has appended.
void append_access_request(std::string& out, std::string_view method, std::string_view path, std::string_view version,
                           std::string_view agent);

// The Location value of the redirect that adds the trailing slash: the path
// with every byte outside RFC 3986 pchar and "/" percent-encoded, so that a
// client asks for the same path again and no header can be injected, a
// leading run of "/" cut to one so that it cannot name another host, and "/".
std::string slash_location(std::string_view path);

}  // namespace dv

#endif
