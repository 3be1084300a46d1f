// The request handler: one connection, one request, from the parse to the
// closed socket. Runs in the connection's own process, so changing the
// working and root directory affects nothing else.
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "cm_alloc.h"
#include "cm_log.h"
#include "cm_string.h"
#include "connection.h"
#include "dv_config.h"
#include "dv_http.h"
#include "dv_module.h"
#include "dv_server.h"
#include "handler_file.h"
#include "handler_request.h"
#include "request_host.h"
#include "response.h"

namespace {

constexpr int kParsed = 0;
constexpr int kTimedOut = -1;
constexpr std::size_t kTimeBufferSize = 513;
constexpr const char* kAccessTimeFormat = "%a, %d %b %Y %H:%M:%S %Z";
constexpr unsigned kHookActionMask = 0xFFu;
constexpr unsigned kHookStatusShift = 8;
constexpr unsigned kHookStatusMask = 0xFFFFu;

// Owns the parsed request for the whole call, whatever the outcome.
struct request_owner {
    dv_http_request req{};
    request_owner() = default;
    request_owner(const request_owner&) = delete;
    request_owner& operator=(const request_owner&) = delete;
    ~request_owner() { dv_free_request(&req); }
};

std::string local_time_text() {
    char buffer[kTimeBufferSize] = "";
    const time_t now = time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local) != nullptr) {
        strftime(buffer, sizeof buffer, kAccessTimeFormat, &local);
    }
    return buffer;
}

const char* text_or_empty(const char* s) {
    return s != nullptr ? s : "";
}

void write_access_line(const dv_http_request& req) {
    const std::string line = dv::access_line(local_time_text(), text_or_empty(req.method),
                                             text_or_empty(req.path), text_or_empty(req.version),
                                             text_or_empty(dv::last_header(req.headers, "User-Agent")));
    cm_force_log(line.c_str());
}

// The latest If-Modified-Since that parses; a value that does not counts
// as absent, so it can never cause a 304.
time_t if_modified_since(char** headers) {
    time_t cmtime = 0;
    if (headers == nullptr) return cmtime;
    for (char** h = headers; h[0] != nullptr && h[1] != nullptr; h += 2) {
        if (!cm_strcaseequ(h[0], "If-Modified-Since")) continue;
        const time_t t = dv::parse_http_date(h[1]);
        if (t != 0) cmtime = t;
    }
    return cmtime;
}

// Everything an error page needs to name the host.
struct page_host {
    char* name;
    int port;
    dv_config_entry* entry;
};

void send_error(int sock, int status, const page_host& host) {
    dv_http_error(nullptr, sock, status, host.name, host.port, host.entry);
}

// Changes the working directory and then the root into chrootpath. False
// after the 500 page has been sent.
bool change_root(int sock, const char* chrootpath, const page_host& host) {
    if (chdir(chrootpath) != 0) {
        cm_log("Server", "chdir() failed, cannot chroot");
        send_error(sock, 500, host);
        return false;
    }
    if (chroot(".") != 0) {
        // Serving on would read the document root outside the jail.
        cm_log("Server", "chroot() failed");
        send_error(sock, 500, host);
        return false;
    }
    cm_log("Server", "Chroot successful");
    return true;
}

// Offers the request to every module's mod_request hook in load order.
// True when a module took the request over (or failed it with a page).
bool run_request_hooks(int sock, dv_http_request& req, const page_host& host) {
    dv_tool tools{};
    dv_init_tools(&tools);
    dv_http_response res{};
    res._processed = false;
    for (int i = 0; i < config.module_count; ++i) {
        void* symbol = dv_module_symbol(config.modules[i], "mod_request");
        if (symbol == nullptr) continue;
        const auto hook = reinterpret_cast<dv_mod_request_t>(symbol);
        const auto result = static_cast<unsigned>(hook(&tools, &req, &res));
        const unsigned action = result & kHookActionMask;
        if (action == _DV_MODULE_STOP || action == _DV_MODULE_STOP2) {
            res._processed = true;
            break;
        }
        if (action == _DV_MODULE_ERROR) {
            const int status = static_cast<int>((result >> kHookStatusShift) & kHookStatusMask);
            send_error(sock, status, host);
            res._processed = true;
            break;
        }
    }
    return res._processed;
}

void send_redirect(int sock, const char* req_path) {
    cm_log("Server", "Accessing directory without the slash at the end");
    std::string location = dv::slash_location(req_path);
    char location_name[] = "Location";
    char* headers[] = {location_name, location.data(), nullptr};
    _dv_process_page(nullptr, sock, dv_http_status(301), nullptr, nullptr, nullptr, 0, headers, 0, 0);
}

void send_file(int sock, const char* path, const char* req_path, struct stat& st, time_t cmtime,
               const page_host& host) {
    dv::file_ptr file = dv::open_regular(path, st, true);
    if (!file) {
        send_error(sock, 403, host);
        return;
    }
    cm_text ext(dv_get_extension(req_path));
    const char* mime = dv_get_mime(ext.get(), host.entry);
    dv_process_page(nullptr, sock, dv_http_status(200), mime, file.get(), nullptr,
                    static_cast<std::size_t>(st.st_size), st.st_mtime, cmtime);
}

// The file step: 404, 403, the redirect, the directory index or the file.
void serve_file_step(int sock, const dv_http_request& req, struct sockaddr_in addr, time_t cmtime,
                     const page_host& host, const std::string& path) {
    const char* req_path = text_or_empty(req.path);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        send_error(sock, 404, host);
        return;
    }
    if (!dv_permission_allowed(path.c_str(), addr, req, host.entry)) {
        send_error(sock, 403, host);
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        const std::size_t length = std::strlen(req_path);
        if (length == 0 || req_path[length - 1] != '/') {
            send_redirect(sock, req_path);
        } else {
            dv_directory_index(nullptr, sock, path.c_str(), req_path, host.entry, host.name,
                               host.port);
        }
        return;
    }
    send_file(sock, path.c_str(), req_path, st, cmtime, host);
}

// Writes out what the log stream still buffers: the process ends without
// flushing it. An empty buffer is left alone, since even an idle fflush
// writes the stream and so costs a copy-on-write fault.
void flush_log() {
    if (logfile != nullptr && __fpending(logfile) != 0) std::fflush(logfile);
}

// The lines of a request are in the log before the client sees the end of
// its response.
void finish(int sock, dv::client_input input = dv::client_input::may_follow) {
    flush_log();
    dv::connection_finish(sock, input);
}

void serve(int sock, int listen_port, struct sockaddr_in addr) {
    request_owner owner;
    dv_http_request& req = owner.req;
    const int parsed = dv_http_parse(nullptr, sock, &req);
    if (parsed == kTimedOut) {
        // Nothing was sent, so there is no response to keep from a reset.
        flush_log();
        close_socket(sock);
        return;
    }
    if (parsed != kParsed) {
        send_error(sock, 400, {config.hostname, listen_port, &config.root});
        finish(sock);
        return;
    }
    if (req.method != nullptr && std::strcmp(req.method, "HEAD") == 0) dv_response_head_only(true);
    // Read before the hooks, which may change the headers.
    const dv::client_input input = dv::body_announced(req.headers) ? dv::client_input::may_follow
                                                                   : dv::client_input::complete;

    write_access_line(req);

    const char* host_header = dv::last_header(req.headers, "Host");
    const std::string vhost = host_header != nullptr ? host_header : config.hostname;
    const time_t cmtime = if_modified_since(req.headers);
    cm_log("Server", "Host is %s", vhost.c_str());

    dv::host_port hp = dv::split_host(vhost);
    cm_log("Server", "Hostname is `%s', port is `%d'", hp.host.c_str(), hp.port);
    const dv::request_host_scope chosen(hp.host, hp.port);  // what the modules are told
    page_host host{hp.host.data(), hp.port, dv_vhost_match(hp.host.c_str(), hp.port)};

    bool rejected = false;
    const char* chrootpath = host.entry->chroot_path != nullptr ? host.entry->chroot_path
                                                                 : config.root.chroot_path;
    if (chrootpath != nullptr) rejected = !change_root(sock, chrootpath, host);

    if (!run_request_hooks(sock, req, host)) {
        // A hook may have rewritten the path, so it is read again here.
        const char* root = host.entry->root;
        cm_log("Server", "Document root is %s", root != nullptr ? root : "not set");
        const std::string path = std::string(text_or_empty(root)) + text_or_empty(req.path);
        cm_log("Server", "Filesystem path is %s", path.c_str());
        if (!rejected) serve_file_step(sock, req, addr, cmtime, host, path);
    }
    finish(sock, input);
}

}  // namespace

void dv_server_pass(int sock, bool ssl, int port, struct sockaddr_in addr) {
    (void)ssl;  // there is no secure transport
    dv::connection_prepare(sock);
    try {
        serve(sock, port, addr);
    } catch (...) {
        // Out of memory while building a text: the connection is closed with
        // whatever was sent; no exception may leave the connection process.
        close_socket(sock);
    }
    flush_log();
}
