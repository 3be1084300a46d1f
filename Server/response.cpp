// The transport pair and the response writer. Every byte to a client goes
// out here: the status line and headers in one send, then the body, from
// memory or from a stream (sendfile when the stream is a plain file).
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "dv_server.h"
#include "response.h"

namespace {

constexpr std::string_view kCRLF = "\r\n";
constexpr std::string_view kNotModified = "304 Not Modified";
// Linux moves at most this much in one sendfile call.
constexpr std::size_t kMaxSendfileChunk = 0x7ffff000;
// Copy buffer for streams that sendfile cannot read.
constexpr std::size_t kCopyBufferSize = 64 * 1024;
constexpr std::size_t kHeaderReserve = 256;

bool g_head_only = false;

bool send_all(int sock, const char* data, std::size_t len, int flags = 0) {
    while (len > 0) {
        const ssize_t sent = send(sock, data, len, flags | MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += sent;
        len -= static_cast<std::size_t>(sent);
    }
    return true;
}

// The header block and a memory body together, in as few calls as the
// socket allows.
void send_with_body(int sock, std::string_view head, const unsigned char* body, std::size_t len) {
    std::array<iovec, 2> iov{{{const_cast<char*>(head.data()), head.size()},
                              {const_cast<unsigned char*>(body), len}}};
    std::size_t first = 0;
    while (first < iov.size()) {
        msghdr msg{};
        msg.msg_iov = iov.data() + first;
        msg.msg_iovlen = iov.size() - first;
        ssize_t sent = sendmsg(sock, &msg, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return;
        }
        while (first < iov.size() && static_cast<std::size_t>(sent) >= iov[first].iov_len) {
            sent -= static_cast<ssize_t>(iov[first].iov_len);
            ++first;
        }
        if (first < iov.size()) {
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + sent;
            iov[first].iov_len -= static_cast<std::size_t>(sent);
        }
    }
}

// Reads and sends up to len bytes; a stream that ends early cuts the body
// short, so nothing that was not read is ever sent.
void copy_stream(int sock, FILE* f, std::size_t len) {
    std::array<char, kCopyBufferSize> buf;
    while (len > 0) {
        const std::size_t got = std::fread(buf.data(), 1, std::min(len, buf.size()), f);
        if (got == 0 || !send_all(sock, buf.data(), got)) return;
        len -= got;
    }
}

// Sends len bytes of f from its current position. The stream's own
// position is left where it was: the caller only closes it, and moving it
// would make the stream read ahead for nothing.
void send_stream(int sock, FILE* f, std::size_t len) {
    const int fd = fileno(f);
    const off_t start = fd < 0 ? -1 : ftello(f);
    if (start < 0) {
        copy_stream(sock, f, len);
        return;
    }
    off_t pos = start;
    while (len > 0) {
        const ssize_t sent = sendfile(sock, fd, &pos, std::min(len, kMaxSendfileChunk));
        if (sent > 0) {
            len -= static_cast<std::size_t>(sent);
            continue;
        }
        if (sent == 0) break;  // the file is shorter than announced
        if (errno == EINTR) continue;
        if (errno == EINVAL || errno == ENOSYS) {
            // Not a file that sendfile can read: go on through the stream.
            if (pos != start && fseeko(f, pos, SEEK_SET) != 0) return;
            copy_stream(sock, f, len);
            return;
        }
        break;  // the peer is gone
    }
}

// "%a, %d %b %Y %H:%M:%S GMT" with the English names, whatever the locale.
bool append_http_date(std::string& out, time_t t) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    if (gmtime_r(&t, &tm) == nullptr) return false;
    char buf[64];
    const int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %lld %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                                tm.tm_mday, kMonths[tm.tm_mon], static_cast<long long>(tm.tm_year) + 1900,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return false;
    out.append(buf, static_cast<std::size_t>(n));
    return true;
}

void add_header(std::string& out, std::string_view name, std::string_view value) {
    out.append(name).append(": ").append(value).append(kCRLF);
}

std::string_view signature() { return {dv_server, strnlen(dv_server, sizeof dv_server)}; }

std::string build_head(std::string_view status, const char* type, std::size_t size, char** headers,
                       time_t mtime) {
    std::string head;
    head.reserve(kHeaderReserve);
    head.append("HTTP/1.1 ").append(status).append(kCRLF);
    if (type != nullptr) add_header(head, "Content-Type", type);
    add_header(head, "Server", signature());
    if (size != 0) {
        add_header(head, "Content-Length", std::to_string(static_cast<unsigned long long>(size)));
        if (mtime != 0) {
            std::string date;
            if (append_http_date(date, mtime)) add_header(head, "Last-Modified", date);
        }
    }
    for (char** h = headers; h != nullptr && h[0] != nullptr && h[1] != nullptr; h += 2)
        add_header(head, h[0], h[1]);
    head.append(kCRLF);
    return head;
}

}  // namespace

extern "C" void dv_response_head_only(bool on) { g_head_only = on; }

extern "C" size_t dv_read(void*, int s, void* data, size_t len) {
    return static_cast<size_t>(recv(s, data, len, 0));
}

extern "C" size_t dv_write(void*, int s, void* data, size_t len) {
    return static_cast<size_t>(send(s, data, len, MSG_NOSIGNAL));
}

extern "C" void _dv_process_page(void*, int sock, const char* status, const char* type, FILE* f,
                                 const unsigned char* doc, size_t size, char** headers, time_t mtime,
                                 time_t cmtime) {
    try {
        std::string_view status_text = status != nullptr ? status : "";
        if (mtime != 0 && cmtime != 0 && mtime <= cmtime) {
            status_text = kNotModified;
            type = nullptr;
            f = nullptr;
            doc = nullptr;
            size = 0;
            headers = nullptr;
        }
        const std::string head = build_head(status_text, type, size, headers, mtime);
        const bool body = size != 0 && (f != nullptr || doc != nullptr) && !g_head_only;
        if (!body) {
            send_all(sock, head.data(), head.size());
        } else if (f != nullptr) {
            if (send_all(sock, head.data(), head.size(), MSG_MORE)) send_stream(sock, f, size);
        } else {
            send_with_body(sock, head, doc, size);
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
