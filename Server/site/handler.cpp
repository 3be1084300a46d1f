// The request handler: one connection, one request, from the parse to the
// closed socket. Runs in the connection's own process, so changing the
// working and root directory affects nothing else.
#include "handler.h"

#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "access.h"
#include "client_address.h"
#include "cm_file.h"
#include "cm_log.h"
#include "cm_string.h"
#include "connection.h"
#include "dirindex.h"
#include "dv_config.h"
#include "dv_http.h"
#include "dv_module.h"
#include "handler_answer.h"
#include "handler_file.h"
#include "handler_request.h"
#include "mime.h"
#include "request_host.h"
#include "response_context.h"
#include "response_error.h"
#include "response_record.h"
#include "server.h"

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

const char* text_or_empty(const char* s) { return s != nullptr ? s : ""; }

void write_access_line(const dv_http_request& req) {
    const std::string line =
        dv::access_line(local_time_text(), text_or_empty(req.method), text_or_empty(req.path),
                        text_or_empty(req.version), text_or_empty(dv::last_header(req.headers, "User-Agent")));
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

using dv::outcome;
using dv::page_host;

// The filesystem path of the request: the host's document root followed by
// the request path, with both logged.
std::string log_paths(const dv_config_entry* entry, const dv_http_request& req) {
    const char* root = entry->root;
    cm_log("Server", "Document root is %s", root != nullptr ? root : "not set");
    std::string path = std::string(text_or_empty(root)) + text_or_empty(req.path);
    cm_log("Server", "Filesystem path is %s", path.c_str());
    return path;
}

// Changes the working directory and then the root into chrootpath.
outcome change_root(const char* chrootpath) {
    if (chdir(chrootpath) != 0) {
        cm_log("Server", "chdir() failed, cannot chroot");
        return {500};
    }
    if (chroot(".") != 0) {
        // Serving on would read the document root outside the jail.
        cm_log("Server", "chroot() failed");
        return {500};
    }
    cm_log("Server", "Chroot successful");
    return {};
}

// Offers the request to every module's mod_request hook in load order.
// True when a module took the request over; a module that failed it leaves
// its status in `result`.
bool run_request_hooks(dv_http_request& req, outcome& result) {
    dv_tool tools{};
    dv_init_tools(&tools);
    dv_http_response res{};
    res._processed = false;
    for (int i = 0; i < config.module_count; ++i) {
        void* symbol = dv_module_symbol(config.modules[i], "mod_request");
        if (symbol == nullptr) continue;
        const auto hook = reinterpret_cast<dv_mod_request_t>(symbol);
        const auto value = static_cast<unsigned>(hook(&tools, &req, &res));
        const unsigned action = value & kHookActionMask;
        if (action == _DV_MODULE_STOP || action == _DV_MODULE_STOP2) {
            res._processed = true;
            break;
        }
        if (action == _DV_MODULE_ERROR) {
            result = {static_cast<int>((value >> kHookStatusShift) & kHookStatusMask)};
            res._processed = true;
            break;
        }
    }
    return res._processed;
}

void send_redirect(const dv::exchange& ex, const char* req_path) {
    cm_log("Server", "Accessing directory without the slash at the end");
    const std::string location = dv::slash_location(req_path);
    dv::response r;
    r.status = dv_http_status(301);
    r.headers.emplace_back("Location", location);
    r.head_only = ex.head_only;
    dv::send_response(ex.sock, r);
}

outcome send_file(const dv::exchange& ex, const char* path, const char* req_path, struct stat& st,
                  const page_host& host) {
    cm_file file = dv::open_regular(path, st, true);
    if (!file) return {403};
    const char* mime = dv_get_mime(dv::find_extension(req_path), host.entry);
    return dv::answer_file(ex, file.get(), st, mime, dv::file_times::sent);
}

// The file step: 404, 403, the redirect, the directory index or the file.
outcome serve_file_step(const dv::exchange& ex, const dv_http_request& req, const page_host& host,
                        const std::string& path) {
    const char* req_path = text_or_empty(req.path);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return {404};
    if (!dv::access_allowed(path.c_str(), dv::client_address(), host.entry)) return {403};
    if (!S_ISDIR(st.st_mode)) return send_file(ex, path.c_str(), req_path, st, host);
    const std::size_t length = std::strlen(req_path);
    if (length == 0 || req_path[length - 1] != '/') {
        send_redirect(ex, req_path);
        return {};
    }
    return dv::directory_index(ex, path.c_str(), req_path, host.entry, host.name, host.port);
}

// Only GET and HEAD reach the files; modules have had their turn at any
// other method already.
outcome check_method(const char* method) {
    const std::string_view name = text_or_empty(method);
    if (!dv::is_token(name)) return {400};
    if (name != "GET" && name != "HEAD") return {405, {{"Allow", "GET, HEAD"}}};
    return {};
}

// The host that the Host header names (the machine's name and port 80
// without one), split into `selected`, and the entry that serves it.
page_host select_host(const dv_http_request& req, dv::host_port& selected) {
    const char* host_header = dv::last_header(req.headers, "Host");
    const std::string vhost = host_header != nullptr ? host_header : config.hostname;
    cm_log("Server", "Host is %s", vhost.c_str());
    selected = dv::split_host(vhost);
    cm_log("Server", "Hostname is `%s', port is `%d'", selected.host.c_str(), selected.port);
    return {selected.host.c_str(), selected.port, dv_vhost_match(selected.host.c_str(), selected.port)};
}

// Everything after the access line. `host` starts as the host of the
// bad-request page and becomes the selected one once there is one.
outcome serve_request(dv::exchange& ex, dv_http_request& req, page_host& host, dv::host_port& selected) {
    // A proxy in front could pick another of two Host lines than the server
    // (RFC 9112 section 3.2): no host is chosen at all.
    if (dv::header_count(req.headers, "Host") > 1) return {400};
    host = select_host(req, selected);
    const dv::request_host_scope chosen(selected.host, selected.port);  // what the modules are told

    const char* chrootpath = host.entry->chroot_path != nullptr ? host.entry->chroot_path : config.root.chroot_path;
    // A failed change of root decides the answer, but the hooks still run.
    const outcome rejected = chrootpath != nullptr ? change_root(chrootpath) : outcome{};

    outcome hooked;
    const bool handled = run_request_hooks(req, hooked);
    if (!rejected.answered()) {
        if (!handled) log_paths(host.entry, req);
        return rejected;
    }
    if (handled) return hooked;
    // A hook may have rewritten the path and the headers, so they are read
    // again here. Two Range lines are two ranges: the whole file answers.
    ex.range = dv::header_count(req.headers, "Range") == 1 ? dv::last_header(req.headers, "Range") : nullptr;
    ex.if_range = dv::last_header(req.headers, "If-Range");
    const std::string path = log_paths(host.entry, req);
    if (outcome refused = check_method(req.method); !refused.answered()) return refused;
    return serve_file_step(ex, req, host, path);
}

// The lines of a request are in the log before the client sees the end of
// its response.
void finish(int sock, dv::client_input input = dv::client_input::may_follow) {
    cm_flush_log();
    dv::connection_finish(sock, input);
}

void serve(int sock, int listen_port) {
    request_owner owner;
    dv_http_request& req = owner.req;
    const int parsed = dv_http_parse(nullptr, sock, &req);
    if (parsed == kTimedOut) {
        // Nothing was sent, so there is no response to keep from a reset.
        cm_flush_log();
        close_socket(sock);
        return;
    }
    page_host host{config.hostname, listen_port, &config.root};
    if (parsed != kParsed) {
        dv::answer_error({sock, false}, {400}, host);
        finish(sock);
        return;
    }
    const bool head_only = req.method != nullptr && std::strcmp(req.method, "HEAD") == 0;
    // A module that answers by itself gets the same rule for HEAD.
    const dv::response_context context(sock, head_only);
    // Read before the hooks, which may change the headers.
    dv::exchange ex{sock, head_only, if_modified_since(req.headers)};
    const dv::client_input input =
        dv::body_announced(req.headers) ? dv::client_input::may_follow : dv::client_input::complete;

    write_access_line(req);

    dv::host_port selected;
    dv::answer_error(ex, serve_request(ex, req, host, selected), host);
    finish(sock, input);
}

}  // namespace

void dv_server_pass(int sock, bool ssl, int port, struct sockaddr_in addr) {
    (void)ssl;  // there is no secure transport
    dv::connection_prepare(sock);
    try {
        sockaddr_storage client{};
        std::memcpy(&client, &addr, sizeof addr);
        dv::set_client_address(client);
        serve(sock, port);
    } catch (...) {
        // Out of memory while building a text: the connection is closed with
        // whatever was sent; no exception may leave the connection process.
        close_socket(sock);
    }
    cm_flush_log();  // the process ends with _exit, which flushes no stream
}
