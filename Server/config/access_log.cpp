// The access-log files and the log of each host entry.
#include "access_log.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <ctime>

#include "cm_alloc.h"
#include "cm_log.h"
#include "config_entry.h"
#include "handler_request.h"
#include "net_address.h"

namespace dv_access {

namespace {

constexpr mode_t kLogMode = 0640;  // less the umask; never for all to read
constexpr int kOpenFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
constexpr int kShedStatus = 503;

struct open_file {
    std::string path;
    int fd;
};

std::vector<open_file> files;
// By entry: the root entry first, then the virtual hosts in their order.
std::vector<host_log> logs;
dv::logged_headers headers;
// The buffer of the listener's lines for shed connections.
constexpr std::size_t kShedLineReserve = 2048;
std::string shed_line;
// The local time's offset from UTC for the listener's lines: taken when the
// configuration is read and at every SIGUSR1 (logrotate's daily one brings
// a change of summer time in).
long utc_offset = 0;
bool heads_kept = false;
bool some = false;

int file_for(const char* path, std::string& error) {
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (files[i].path == path) return static_cast<int>(i);
    }
    const int fd = open(path, kOpenFlags, kLogMode);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    files.push_back({path, fd});
    return static_cast<int>(files.size() - 1);
}

// An IPv4 address in dotted decimal, by hand: inet_ntop formats it with
// sprintf, whose deep stack would dirty a page of the listener's stack.
// Another family leaves "-" (the caller writes it otherwise).
constexpr std::size_t kAddressSize = 16;  // "255.255.255.255"
void ipv4_text(const sockaddr& client, char (&out)[kAddressSize]) {
    if (client.sa_family != AF_INET) return;
    const auto& in = reinterpret_cast<const sockaddr_in&>(client);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&in.sin_addr.s_addr);
    std::size_t n = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) out[n++] = '.';
        const unsigned value = bytes[i];
        if (value >= 100) out[n++] = static_cast<char>('0' + value / 100);
        if (value >= 10) out[n++] = static_cast<char>('0' + value / 10 % 10);
        out[n++] = static_cast<char>('0' + value % 10);
    }
    out[n] = '\0';
}

}  // namespace

bool set_log(const dv_config_entry* entry, const char* path, std::string_view format, std::string& error) {
    std::optional<dv::access_format> compiled = dv::compile_access_format(format, headers, error);
    if (!compiled) return false;
    const int file = file_for(path, error);
    if (file < 0) return false;
    const std::size_t slot = dv::entry_slot(entry);
    if (logs.size() <= slot) logs.resize(slot + 1);
    logs[slot] = {file, std::move(*compiled)};
    shed_line.reserve(kShedLineReserve);
    utc_offset = dv::local_utc_offset();
    heads_kept = heads_kept || logs[slot].format.uses_out_headers;
    some = true;
    return true;
}

bool any() { return some; }

const host_log* log_for(const dv_config_entry* entry) {
    const std::size_t slot = dv::entry_slot(entry);
    if (slot < logs.size() && logs[slot].file >= 0) return &logs[slot];
    if (!logs.empty() && logs[0].file >= 0) return &logs[0];
    return nullptr;
}

const std::vector<std::string>& logged_header_names() { return headers.names(); }

bool keeps_heads() { return heads_kept; }

void log_shed(const sockaddr& client, int port, std::uint64_t body) {
    const host_log* log = log_for(&config.root);
    if (log == nullptr) return;
    // The listening process runs this: for a format of % letters nothing
    // here allocates, or its heap would grow by pages that every later fork
    // copies. The line is built in a buffer reserved when the configuration
    // was read. (The server's own format takes the longer way.)
    cm_no_throw([&] {
        const time_t now = time(nullptr);
        char address[kAddressSize] = "-";
        ipv4_text(client, address);
        std::string other;  // an IPv6 address: longer than a string keeps inline
        if (client.sa_family == AF_INET6) {
            sockaddr_storage whole{};
            std::memcpy(&whole, &client, sizeof(sockaddr_in6));
            other = dv::address_text(whole);
        }
        char time_text[dv::kAccessTimeSize];
        dv::access_record record;
        record.client = other.empty() ? std::string_view(address) : std::string_view(other);
        record.time = dv::format_access_time(time_text, now, utc_offset);
        record.method = "-";
        record.path = "-";
        record.version = "-";
        record.status = kShedStatus;
        record.body = body;
        record.server_name = config.hostname;
        record.port = port;
        record.request_read = false;
        shed_line.clear();
        if (log->format.default_line) {
            // The server's own line: " - [time] "- - -" """, as a forced line.
            cm::append_forced_line(shed_line, dv::access_line(dv::default_access_time(now), "-", "-", "-", ""));
        } else {
            dv::append_access_line(shed_line, log->format, record);
        }
        write(log->file, shed_line);
    });
}

void write_line(const host_log& log, const std::string& line) {
    if (!log.format.default_line) return write(log.file, line);
    // The server's own line goes out as a forced line, with its time stamp.
    std::string forced = cm::forced_line(line);
    forced.pop_back();  // write adds the line feed
    write(log.file, forced);
}

void write(int file, std::string_view line) {
    if (file < 0 || static_cast<std::size_t>(file) >= files.size()) return;
    static const char kLineFeed = '\n';
    iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {const_cast<char*>(&kLineFeed), 1}};
    int first = 0;
    // O_APPEND puts each write at the end whole; a short write (a full
    // disk) is followed by the rest rather than lost.
    while (first < 2) {
        ssize_t n = ::writev(files[file].fd, parts + first, 2 - first);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        while (first < 2 && static_cast<std::size_t>(n) >= parts[first].iov_len) {
            n -= static_cast<ssize_t>(parts[first].iov_len);
            ++first;
        }
        if (first < 2) {
            parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + n;
            parts[first].iov_len -= static_cast<std::size_t>(n);
        }
    }
}

void reopen() {
    utc_offset = dv::local_utc_offset();
    for (const open_file& f : files) {
        const int fd = open(f.path.c_str(), kOpenFlags, kLogMode);
        if (fd < 0) {
            cm_log("Server", "Could not reopen the access log %s: %s", f.path.c_str(), std::strerror(errno));
            continue;
        }
        // The descriptor keeps its number, so a forked process that holds it
        // needs to know nothing.
        if (dup3(fd, f.fd, O_CLOEXEC) < 0)
            cm_log("Server", "Could not reopen the access log %s: %s", f.path.c_str(), std::strerror(errno));
        close(fd);
    }
}

void reset() {
    for (const open_file& f : files) close(f.fd);
    files.clear();
    logs.clear();
    headers.clear();
    shed_line = std::string();
    heads_kept = false;
    some = false;
}

}  // namespace dv_access
