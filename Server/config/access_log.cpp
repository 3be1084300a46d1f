// The access-log files and the log of each host entry.
#include "access_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <ctime>

#include "cm_alloc.h"
#include "cm_log.h"
#include "config_entry.h"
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

}  // namespace

bool set_log(const dv_config_entry* entry, const char* path, std::string_view format, std::string& error) {
    std::optional<dv::access_format> compiled = dv::compile_access_format(format, headers, error);
    if (!compiled) return false;
    const int file = file_for(path, error);
    if (file < 0) return false;
    const std::size_t slot = dv::entry_slot(entry);
    if (logs.size() <= slot) logs.resize(slot + 1);
    logs[slot] = {file, std::move(*compiled)};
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

void log_shed(const sockaddr_storage& client, int port, std::uint64_t body) {
    const host_log* log = log_for(&config.root);
    if (log == nullptr) return;
    cm_no_throw([&] {
        const time_t now = time(nullptr);
        const std::string address = dv::address_text(client);
        const std::string time_text = dv::access_time(now);
        const std::string default_time = log->format.default_line ? dv::default_access_time(now) : std::string();
        dv::access_record record;
        record.client = address;
        record.time = time_text;
        record.default_time = default_time;
        record.method = "-";
        record.path = "-";
        record.version = "-";
        record.status = kShedStatus;
        record.body = body;
        record.server_name = config.hostname;
        record.port = port;
        record.request_read = false;
        write_line(*log, dv::render_access_line(log->format, record));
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
    std::string whole;
    whole.reserve(line.size() + 1);
    whole.append(line).push_back('\n');
    const char* p = whole.data();
    std::size_t left = whole.size();
    // O_APPEND puts each write at the end whole; a short write (a full
    // disk) is followed by the rest rather than lost.
    while (left > 0) {
        const ssize_t n = ::write(files[file].fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void reopen() {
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
    heads_kept = false;
    some = false;
}

}  // namespace dv_access
