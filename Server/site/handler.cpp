// The request handler: one connection, its requests one after the other
// (one unless KeepAlive is on), from the parse to the closed socket. Runs in
// the connection's own process, so changing the working and root directory
// affects nothing else.
#include "request_handler.h"

#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "access.h"
#include "access_log.h"
#include "acme_challenge.h"
#include "client_address.h"
#include "close_notice.h"
#include "cm_file.h"
#include "cm_log.h"
#include "cm_string.h"
#include "dirindex.h"
#include "dv_config.h"
#include "dv_http.h"
#include "dv_module.h"
#include "handler_answer.h"
#include "handler_file.h"
#include "head_wait.h"
#include "handler_log.h"
#include "handler_request.h"
#include "host_binding.h"
#include "host_settings.h"
#include "http.h"
#include "icons_directory.h"
#include "idle_board.h"
#include "keepalive_settings.h"
#include "mime.h"
#include "mime_memo.h"
#include "module_hooks.h"
#include "net_address.h"
#include "persistence.h"
#include "precompressed.h"
#include "privilege.h"
#include "request.h"
#include "response_error.h"
#include "response_record.h"
#include "server.h"
#include "tls_connection.h"

namespace {

constexpr int kParsed = 0;
constexpr int kTimedOut = -1;
constexpr unsigned kHookActionMask = 0xFFu;
constexpr unsigned kHookStatusShift = 8;
constexpr unsigned kHookStatusMask = 0xFFFFu;

const char* text_or_empty(const char* s) { return s != nullptr ? s : ""; }

// Every value of the headers called `name`, joined with ", " (RFC 9110
// section 5.3); nullopt when there is none.
std::optional<std::string> joined_values(char** headers, const char* name) {
    std::optional<std::string> joined;
    for (char** h = headers; h != nullptr && h[0] != nullptr && h[1] != nullptr; h += 2) {
        if (!cm_strcaseequ(h[0], name)) continue;
        if (joined) {
            joined->append(", ").append(h[1]);
        } else {
            joined = h[1];
        }
    }
    return joined;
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

// The filesystem path of the request: the host's document root followed by
// the request path, with both logged.
std::string log_paths(const dv_config_entry* entry, const dv_http_request& req) {
    const char* root = entry->root;
    cm_log("Server", "Document root is %s", root != nullptr ? root : "not set");
    std::string path = std::string(text_or_empty(root)) + text_or_empty(req.path);
    cm_log("Server", "Filesystem path is %s", path.c_str());
    return path;
}

// Offers the request to every module's mod_request hook in load order:
// `pass` when none took it, `done` when one answered it, `error` with the
// status of one that failed it (any status, 0 too: the page follows the
// status rule). `offered` tells whether any hook ran.
outcome run_request_hooks(dv_http_request& req, bool& offered) {
    dv_tool tools{};
    dv_init_tools(&tools);
    dv_http_response res{};
    res._processed = false;
    for (int i = 0; i < config.module_count && i < DV_MAX_MODULES; ++i) {
        const dv_mod_request_t hook = dv::hooks_of(i).request;
        if (hook == nullptr) continue;
        offered = true;
        const auto value = static_cast<unsigned>(hook(&tools, &req, &res));
        const unsigned action = value & kHookActionMask;
        if (action == _DV_MODULE_STOP || action == _DV_MODULE_STOP2) {
            res._processed = true;
            return outcome::done();
        }
        if (action == _DV_MODULE_ERROR) {
            res._processed = true;
            return {static_cast<int>((value >> kHookStatusShift) & kHookStatusMask)};
        }
    }
    return outcome::pass();
}

// The 301 to location, without a body.
void send_moved(dv::request& rq, const std::string& location) {
    dv::response r;
    r.status = dv_http_status(301);
    r.headers.emplace_back("Location", location);
    dv::add_site_headers(rq, r);
    r.head_only = rq.head_only;
    dv::send_response(rq.conn.transport(), r);
}

void send_redirect(dv::request& rq, const char* req_path) {
    cm_log("Server", "Accessing directory without the slash at the end");
    send_moved(rq, dv::slash_location(req_path));
}

outcome send_regular_file(dv::request& rq, dv::mime_memo& types, const char* path, const char* req_path,
                          struct stat& st) {
    cm_fd file = dv::open_regular_fd(path, st, true);
    if (!file) return {403};
    const char* mime = types.lookup(dv::find_extension(req_path), rq.host.entry);
    dv::coded_sibling sibling = dv::choose_sibling(rq, path, st);
    if (sibling.file) {
        return dv::answer_file(rq, sibling.file.get(), sibling.st, mime, dv::file_times::sent, sibling.coding,
                               sibling.varies);
    }
    return dv::answer_file(rq, file.get(), st, mime, dv::file_times::sent, nullptr, sibling.varies);
}

// The file step: 404, 403, the redirect, the directory index or the file.
outcome serve_file_step(dv::request& rq, dv::mime_memo& types, const std::string& path) {
    const dv_http_request& req = rq.record;
    const char* req_path = text_or_empty(req.path);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return {404};
    if (!dv::access_allowed(path.c_str(), dv::client_address(), rq.host.entry)) return {403};
    if (!S_ISDIR(st.st_mode)) return send_regular_file(rq, types, path.c_str(), req_path, st);
    const std::size_t length = std::strlen(req_path);
    if (length == 0 || req_path[length - 1] != '/') {
        send_redirect(rq, req_path);
        return outcome::done();
    }
    if (!dv::servable_directory(path.c_str())) return {403};
    return dv::directory_index(rq, rq.host, path.c_str(), req_path);
}

// Only GET and HEAD reach the files; modules have had their turn at any
// other method already.
outcome check_method(const char* method) {
    const std::string_view name = text_or_empty(method);
    if (!dv::is_token(name)) return {400};
    if (name != "GET" && name != "HEAD") return {405, {{"Allow", "GET, HEAD"}}};
    return outcome::pass();
}

// The host that the Host header names (the machine's name and port 80
// without one), and the entry that serves it.
void select_host(dv::request& rq, const char* host_header) {
    const std::string vhost = host_header != nullptr ? host_header : config.hostname;
    cm_log("Server", "Host is %s", vhost.c_str());
    dv::host_port selected = dv::split_host(vhost);
    cm_log("Server", "Hostname is `%s', port is `%d'", selected.host.c_str(), selected.port);
    dv_config_entry* entry = dv_vhost_match(selected.host.c_str(), selected.port);
    rq.choose_host(std::move(selected.host), selected.port, entry);
}

// What the requests of one connection share.
struct connection_state {
    bool keeping = dv_keepalive::settings.enabled;
    int served = 0;  // requests read so far
    dv::host_binding binding;
    bool chrooted = false;
    // A process started as root that is root no more has given up its user.
    bool as_root = keeping && geteuid() == 0;
    bool ending = false;  // the request being served is the last one
    // What the first look at the first request did about the host's user.
    dv::taken_identity taken;
    dv::mime_memo types;
};

// Whether the hooks of this request gave up the user the process started
// as; only a process that started as root can.
bool gave_up_user(const connection_state& state) {
    return state.as_root && !state.binding.bound() && (geteuid() != 0 || getuid() != 0);
}

// Everything after the access line. The request's host starts as the host
// of the bad-request page and becomes the selected one once there is one.
// Its responses close the connection until the hooks have passed it; from
// then on they take `kept`.
outcome serve_request(dv::request& rq, connection_state& state, const dv::persistence& kept) {
    const dv::taken_identity& taken = state.taken;
    dv_http_request& req = rq.record;
    // A proxy in front could pick another of two Host lines than the server
    // (RFC 9112 section 3.2): no host is chosen at all.
    const dv::header_found host = dv::find_header(req.headers, "Host");
    if (host.count > 1) return {400};
    select_host(rq, host.last);
    // A process bound to another host cannot serve this one as it should;
    // the client may ask again on a new connection (RFC 9110 section 15.5.20).
    if (state.served > 1 && !state.binding.allows(rq.host.entry)) {
        cm_log("Server", "This connection serves another host entry: 421");
        return {421};
    }
    // Over TLS, only the hosts of the certificate that the handshake used.
    if (!dv_tls::answers_for(rq.host.entry)) return {421};
    // The process is the user of the host that the first look found (or
    // root, for a host served as root): it never serves another.
    if (taken.entry != nullptr && rq.host.entry != taken.entry) {
        cm_log("Server", "The request names another host than its first reading did; refused");
        return {400};
    }
    // The ACME server's check of a challenge, before the redirect, the
    // rules and the modules.
    if (dv_acme::answer_challenge(rq)) return outcome::done();
    // Over plain HTTP, a host may send its clients to HTTPS.
    if (std::string to = dv_tls::https_location(rq.host.entry, rq.host.name, req.path, req.query); !to.empty()) {
        send_moved(rq, to);
        return outcome::done();
    }
    rq.etag = dv_host::etag_on(rq.host.entry);

    dv_config_entry* entry = rq.host.entry;
    const char* chrootpath = entry->chroot_path != nullptr ? entry->chroot_path : config.root.chroot_path;
    // A failed change of root decides the answer, but the hooks still run.
    // A process in its jail already stays there; with the host's user
    // taken, the change was made before the first read.
    const outcome rejected = taken.result == dv::taken_identity::state::switched ? taken.jail
                             : chrootpath != nullptr && !state.chrooted          ? dv::change_root(chrootpath)
                                                                                  : outcome::pass();
    if (chrootpath != nullptr && !rejected.failed()) state.chrooted = true;

    bool offered = false;
    const outcome hooked = run_request_hooks(req, offered);
    if (state.keeping) {
        // Only a hook can have changed the user since the last request.
        const bool gave_up = offered && gave_up_user(state);
        state.binding.note(entry, state.chrooted || gave_up);
        // A change of user clears the parent-death signal.
        if (gave_up) dv::close_notice_rearm();
    }
    if (rejected.failed()) {
        if (hooked.passed()) log_paths(entry, req);
        return rejected;
    }
    // A module that answered may have written bytes of its own: the
    // connection ends with its answer.
    if (hooked.what == outcome::kind::done) return hooked;
    dv::set_current_persistence(kept);
    if (!hooked.passed()) return hooked;
    // A hook may have rewritten the path and the headers, so they are read
    // again here. Two Range lines are two ranges: the whole file answers.
    const dv::header_found range = dv::find_header(req.headers, "Range");
    rq.range = range.count == 1 ? range.last : nullptr;
    rq.if_range = dv::last_header(req.headers, "If-Range");
    rq.accept_encoding = joined_values(req.headers, "Accept-Encoding");
    std::string path = log_paths(entry, req);
    if (std::string icon = dv_icons::fallback_path(entry->root, text_or_empty(req.path)); !icon.empty()) {
        cm_log("Server", "The document root has no icons: serving %s", icon.c_str());
        path = std::move(icon);
    }
    rq.site_headers = dv_host::headers_for(entry, path.c_str());
    if (outcome refused = check_method(req.method); !refused.passed()) return refused;
    return serve_file_step(rq, state.types, path);
}

// The lines of a request are in the log before the client sees the end of
// its response.
void finish(dv::connection& conn, dv::client_input input = dv::client_input::may_follow) {
    cm_flush_log();
    conn.finish(input);
}

// A kept connection waits for the rest of a later request's head: since
// now, as the listeners can tell.
void mark_later_head() {
    dv_idle::set_reading_head(getpid());
    dv_head::mark_waiting();
}

// Serves one request; true when the connection carries the next one.
bool serve(dv::connection& conn, connection_state& state) {
    const auto started = std::chrono::steady_clock::now();
    dv::request rq(conn);
    // The C functions a module calls find the request through this.
    const dv::current_request current(rq);
    dv_http_request& req = rq.record;
    // Until the request has been read and passed, its answer closes.
    dv::set_current_persistence({});
    // A later request's head that does not come whole may give way at a
    // cap, as a first one may, once it has taken longer than the grace.
    // Without the board to say since when, it would seem to have waited
    // since the process started: then it is not marked.
    const bool later = state.served > 0 && dv_idle::available();
    const int parsed = dv::http_parse(conn, &req, later ? mark_later_head : nullptr);
    if (dv_head::mark_read() && later) dv_idle::set_busy(getpid());
    if (parsed == kTimedOut) {
        // Nothing was sent, so there is no response to keep from a reset.
        cm_flush_log();
        conn.close_now();
        return false;
    }
    if (parsed != kParsed) {
        dv::answer_error(rq, {400});
        finish(conn);
        return false;
    }
    ++state.served;
    // A module that answers by itself gets the same rule for HEAD.
    rq.head_only = req.method != nullptr && std::strcmp(req.method, "HEAD") == 0;
    rq.keep_head = dv_access::keeps_heads();
    // Read before the hooks, which may change the headers.
    rq.if_modified_since = if_modified_since(req.headers);
    rq.input = dv::body_announced(req.headers) ? dv::client_input::may_follow : dv::client_input::complete;
    rq.if_none_match = joined_values(req.headers, "If-None-Match");

    dv::persistence_facts facts;
    if (state.keeping) {
        facts.terms = dv::read_connection_terms(req.version, req.headers);
        facts.body = dv::request_body_framing(req.headers);
        facts.served = state.served;
        facts.ending = state.ending;
    }
    const dv::persistence kept = dv::decide_persistence(facts, dv_keepalive::settings);

    const dv::request_log log(req, conn.slot().port, started);

    // A length that two parties could read two ways could hide a second
    // request in the body (RFC 9112 section 6.3): nothing after it is read.
    if (state.keeping && facts.body == dv::body_framing::invalid) {
        cm_log("Server", "Content-Length and Transfer-Encoding do not frame one body: 400");
        dv::answer_error(rq, {400});
    } else {
        dv::answer_error(rq, serve_request(rq, state, kept));
    }
    log.finish(rq.sent, rq.host.entry, rq.host.name);
    if (!dv::current_persistence().keep) {
        finish(conn, rq.input);
        return false;
    }
    cm_flush_log();
    return true;
}

// Before the first byte is read: the host's user, when the server runs as
// root and the host has one, and on a TLS port the handshake, as that user.
// Both hold for every request of the connection. False when the connection
// has ended here.
bool open_connection(dv::connection& conn, connection_state& state, dv_tls::session& tls) {
    state.taken = dv::take_host_identity(conn);
    const dv::taken_identity& taken = state.taken;
    if (taken.result == dv::taken_identity::state::timed_out) {
        cm_flush_log();
        conn.close_now();
        return false;
    }
    if (taken.result == dv::taken_identity::state::failed) {
        // A TLS client could not read the page before a handshake, which
        // must not run as root.
        if (conn.slot().ssl) {
            cm_flush_log();
            conn.close_now();
            return false;
        }
        dv::request rq(conn);
        const dv::current_request current(rq);
        dv::answer_error(rq, {500}, {taken.chosen.host.c_str(), taken.chosen.port, taken.entry});
        finish(conn);
        return false;
    }
    if (state.keeping) {
        // The user chosen for that host (or root, for a host served as root)
        // serves no other.
        if (taken.entry != nullptr) state.binding.note(taken.entry, true);
        // A change of user clears the parent-death signal.
        if (taken.result == dv::taken_identity::state::switched) dv::close_notice_rearm();
    }
    if (conn.slot().ssl && !tls.start()) {
        cm_flush_log();
        return false;
    }
    return true;
}

// Waits for the next request of a kept connection: true when one has begun
// to arrive. Idle for longer than KeepAliveTimeout, told to close, or closed
// by the client, the connection closes without a response; bytes that have
// already arrived when the notice comes are answered first, as the last
// request.
bool await_next(dv::connection& conn, connection_state& state, pid_t self) {
    // Bytes already read, by the connection or by its TLS layer, are the
    // next request's.
    if (conn.buffered_size() > 0 || (conn.slot().ssl && conn.transport().input_pending() && conn.fill() > 0)) {
        if (dv::close_notice_given()) state.ending = true;
        return true;
    }
    dv_idle::set_idle(self);
    const dv::idle_result waited =
        dv::wait_for_next_request(conn.descriptor(), dv_keepalive::settings.timeout * 1000);
    dv_idle::set_busy(self);
    bool next = false;
    switch (waited) {
    case dv::idle_result::readable: next = conn.fill() > 0; break;
    case dv::idle_result::notice:
        // Only what is already here: a request cannot be lost this way.
        state.ending = true;
        next = conn.transport().input_pending() && conn.fill() > 0;
        break;
    case dv::idle_result::timed_out:
    case dv::idle_result::failed: break;
    }
    if (!next) {
        dv_idle::set_finishing(self);
        conn.close_now();
    }
    return next;
}

}  // namespace

namespace dv {

void serve_connection(connection& conn) {
    conn.prepare();
    try {
        dv::set_client_address(conn.client());
        cm_log("Server", "Client is %s", dv::address_text(conn.client()).c_str());
        connection_state state;
        const pid_t self = getpid();
        // A word left by an earlier process of this pid is not this one's.
        dv_idle::set_busy(self);
        if (state.keeping) close_notice_arm();
        dv_tls::session tls(conn);
        if (open_connection(conn, state, tls)) {
            while (serve(conn, state) && await_next(conn, state, self)) {
            }
        }
    } catch (...) {
        // Out of memory while building a text: the connection is closed with
        // whatever was sent; no exception may leave the connection process.
        conn.close_now();
    }
    cm_flush_log();  // the process ends with _exit, which flushes no stream
}

}  // namespace dv
