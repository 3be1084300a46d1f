// Header lookup, Host and date parsing, the access line and the Location value.
#include "handler_request.h"

#include <ctime>

#include "cm_log_value.h"
#include "cm_string.h"
#include "host_name.h"

namespace dv {

namespace {

// Picks values out of a request's headers and builds the texts of the access line and the Location
// header. The header functions walk a flat array of alternating names and values that ends at a
// null, and last_header and header_count both rest on find_header, so they agree on what matches.
// access_line puts a time before what append_access_request makes, and the request's texts enter
// both through append_log_safe. No state is kept between calls.
constexpr int kDefaultPort = 80;
constexpr const char* kHttpDateFormat = "%a, %d %b %Y %H:%M:%S GMT";
bool is_tchar(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
    static constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
    return kMarks.find(static_cast<char>(c)) != std::string_view::npos;
}

// The quote ends a field of the access line and the backslash starts an
// escape, so both are escaped there too; every value is cut at the bound.
constexpr std::string_view kAccessEscaped = "\"\\";
// The fixed characters come to 13: 4 before the time, 3 after it, 2 blanks, 3 between version and
// agent, and the last quote.
constexpr std::size_t kAccessFrame = 16;  // the brackets, quotes and blanks of an access line

// Handles ASCII only and so does not depend on the locale: 'H' (72) becomes 72 - 65 + 97 = 104,
// 'h'.
unsigned char ascii_lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c; }

void append_log_safe(std::string& out, std::string_view text) { cm::append_log_value(out, text, kAccessEscaped); }

}  // namespace

header_found find_header(char** headers, const char* name) {
    header_found found{nullptr, 0};
    if (headers == nullptr || name == nullptr) return found;
    // Most names differ from the first letter on: those are passed over
    // without the call.
    const unsigned char first = ascii_lower(static_cast<unsigned char>(name[0]));
    for (char** h = headers; h[0] != nullptr && h[1] != nullptr; h += 2) {
        if (ascii_lower(static_cast<unsigned char>(h[0][0])) != first || !cm_strcaseequ(h[0], name)) continue;
        // A later match overwrites an earlier one: two Host headers give the second value and a
        // count of 2, which lets a caller notice the duplicate. The pointer leads into the
        // caller's list and lives no longer than it.
        found.last = h[1];
        ++found.count;
    }
    return found;
}

const char* last_header(char** headers, const char* name) { return find_header(headers, name).last; }

bool is_token(std::string_view text) {
    // Without this check the loop would accept an empty text, as it finds no wrong character in
    // it.
    if (text.empty()) return false;
    for (const char c : text) {
        if (!is_tchar(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

std::size_t header_count(char** headers, const char* name) { return find_header(headers, name).count; }

bool body_announced(char** headers) {
    if (headers == nullptr) return false;
    for (char** h = headers; h[0] != nullptr && h[1] != nullptr; h += 2) {
        if (cm_strcaseequ(h[0], "Transfer-Encoding")) return true;
        // A zero length does not end the search, so a later Content-Length or Transfer-Encoding
        // can still announce a body.
        if (!cm_strcaseequ(h[0], "Content-Length")) continue;
        const std::string_view value(h[1]);
        const auto digits = value.find_first_not_of(" \t");
        if (digits == std::string_view::npos) return true;
        const auto end = value.find_last_not_of(" \t");
        const std::string_view number = value.substr(digits, end - digits + 1);
        // Compares characters instead of converting, so no length can overflow: "000" is no body,
        // while "10", "-0" and "0x" each hold something other than '0' and count as one.
        if (number.find_first_not_of('0') != std::string_view::npos) return true;
    }
    return false;
}

time_t parse_http_date(const char* value) {
    if (value == nullptr) return 0;
    struct tm parsed {};
    const char* end = strptime(value, kHttpDateFormat, &parsed);
    // strptime stops after the format, so text left behind "GMT" has to be refused here.
    if (end == nullptr || *end != '\0') return 0;
    // timegm takes the fields as UTC; mktime would shift them by the local time zone.
    const time_t t = timegm(&parsed);
    // The error value -1 is also the second before the epoch; both become 0, the same as no date.
    return t == static_cast<time_t>(-1) ? 0 : t;
}

host_port split_host(std::string_view value) {
    const name_and_port split = split_name_and_port(value);
    if (!split.port) return {std::string(split.name), kDefaultPort};
    // cm_atoi gets a C string, and a view need not end in a NUL, hence the copy.
    const std::string after(*split.port);
    return {std::string(split.name), cm_atoi(after.c_str())};
}

std::string access_line(std::string_view time, std::string_view method, std::string_view path, std::string_view version,
                        std::string_view agent) {
    std::string line;
    line.reserve(time.size() + method.size() + path.size() + version.size() + agent.size() + kAccessFrame);
    line += " - [";
    line += time;
    append_access_request(line, method, path, version, agent);
    return line;
}

void append_access_request(std::string& line, std::string_view method, std::string_view path, std::string_view version,
                           std::string_view agent) {
    // Only a first estimate: escaping can lengthen the values, and the string then grows by
    // itself.
    line.reserve(line.size() + method.size() + path.size() + version.size() + agent.size() + kAccessFrame);
    line += "] \"";
    append_log_safe(line, method);
    line += ' ';
    append_log_safe(line, path);
    line += ' ';
    append_log_safe(line, version);
    line += "\" \"";
    append_log_safe(line, agent);
    line += '"';
}

std::string slash_location(std::string_view path) {
    std::string location;
    location.reserve(path.size() + 1);
    cm_append_path_escaped(location, path);
    location += '/';
    // "//host/..." would be read as a reference to another host.
    const auto first_other = location.find_first_not_of('/');
    // The path "//a/b" has become "//a/b/": two slashes lead, one is erased, and "/a/b/" remains.
    // The path "/" has become "//", with no other character to find, so the whole length counts
    // and "/" remains.
    const auto slashes = first_other == std::string::npos ? location.size() : first_other;
    if (slashes > 1) location.erase(0, slashes - 1);
    return location;
}

}  // namespace dv
