// The transport pair and the response writer. Every byte to a client goes
// out here: the status line and headers in one send, then the body, from
// memory or from a stream (sendfile when the stream is a plain file).
#include <sys/socket.h>

#include <charconv>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "dv_server.h"
#include "response.h"
#include "response_send.h"

namespace {

constexpr std::string_view kCRLF = "\r\n";
constexpr std::string_view kNotModified = "304 Not Modified";
constexpr std::size_t kHeaderReserve = 256;

bool g_head_only = false;

// Keeps the leading zero a date needs: 7 gives "07". Meant for 0 to 99, as a higher hundreds digit
// is dropped.
void append_two_digits(std::string& out, int value) {
    out.push_back(static_cast<char>('0' + value / 10 % 10));
    out.push_back(static_cast<char>('0' + value % 10));
}

// "%a, %d %b %Y %H:%M:%S GMT" with the English names, whatever the locale.
bool append_http_date(std::string& out, time_t t) {
    // Both tables are indexed straight from std::tm, where 0 is Sunday and 0 is January, so their
    // order matters.
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    constexpr long long kYearBase = 1900;
    std::tm tm{};
    // Fails when the year does not fit std::tm. Nothing has been appended by then, nor when the
    // year conversion below fails, so out is unchanged on false.
    if (gmtime_r(&t, &tm) == nullptr) return false;
    char year[24];
    // tm_year counts from 1900, so 124 gives 2024. The long long base keeps the sum from
    // overflowing an int.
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

void add_header(std::string& out, std::string_view name, std::string_view value) {
    out.append(name).append(": ").append(value).append(kCRLF);
}

// The length is bounded by the buffer, so a signature that fills it without a terminator is not
// read past its end.
std::string_view signature() { return {dv_server, strnlen(dv_server, sizeof dv_server)}; }

std::string build_head(std::string_view status, const char* type, std::size_t size, char** headers,
                       time_t mtime) {
    std::string head;
    head.reserve(kHeaderReserve);
    head.append("HTTP/1.1 ").append(status).append(kCRLF);
    if (type != nullptr) add_header(head, "Content-Type", type);
    add_header(head, "Server", signature());
    // A size of 0 leaves out Last-Modified along with Content-Length. Together with the null type
    // and headers, this reduces a 304 to its status line and Server.
    if (size != 0) {
        add_header(head, "Content-Length", std::to_string(static_cast<unsigned long long>(size)));
        if (mtime != 0) {
            std::string date;
            if (append_http_date(date, mtime)) add_header(head, "Last-Modified", date);
        }
    }
    // Names and values alternate, and the first null in either place ends the list, so a name
    // without a value is dropped.
    for (char** h = headers; h != nullptr && h[0] != nullptr && h[1] != nullptr; h += 2)
        add_header(head, h[0], h[1]);
    head.append(kCRLF);
    return head;
}

}  // namespace

extern "C" void dv_response_head_only(bool on) { g_head_only = on; }

extern "C" size_t dv_read(void*, int s, void* data, size_t len) {
    // A failed recv returns -1, which comes out as the largest size_t, so a caller cannot test for
    // less than zero; 0 means the peer has closed its side.
    return static_cast<size_t>(recv(s, data, len, 0));
}

extern "C" size_t dv_write(void*, int s, void* data, size_t len) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of SIGPIPE.
    // Fewer bytes than len may be taken, and the count tells how many.
    return static_cast<size_t>(send(s, data, len, MSG_NOSIGNAL));
}

extern "C" void _dv_process_page(void*, int sock, const char* status, const char* type, FILE* f,
                                 const unsigned char* doc, size_t size, char** headers, time_t mtime,
                                 time_t cmtime) {
    try {
        std::string_view status_text = status != nullptr ? status : "";
        // Zero on either side means no time to compare, and the full response goes out. Equal
        // times count as unchanged: with cmtime 100, an mtime of 100 gives a 304 and 101 the whole
        // body.
        if (mtime != 0 && cmtime != 0 && mtime <= cmtime) {
            status_text = kNotModified;
            type = nullptr;
            // The stream is only let go of here, neither read nor closed.
            f = nullptr;
            doc = nullptr;
            size = 0;
            headers = nullptr;
        }
        const std::string head = build_head(status_text, type, size, headers, mtime);
        // HEAD is checked only after the head was built with the real size: for 512 bytes it still
        // says Content-Length: 512, and no body follows.
        const bool body = size != 0 && (f != nullptr || doc != nullptr) && !g_head_only;
        if (!body) {
            dv::send_all(sock, head.data(), head.size());
        } else if (f != nullptr) {
            // The stream wins when both f and doc are given.
            dv::send_all(sock, head, f, size);
        } else {
            dv::send_all(sock, head, doc, size);
        }
    } catch (...) {
        // Out of memory while building the headers: the response is dropped
        // and the connection closes.
    }
}

extern "C" void dv_process_page(void* ssl, int sock, const char* status, const char* type, FILE* f,
                                const unsigned char* doc, size_t size, time_t mtime, time_t cmtime) {
    _dv_process_page(ssl, sock, status, type, f, doc, size, nullptr, mtime, cmtime);
}
