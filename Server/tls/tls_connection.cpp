// The TLS connection of a connection process.
#include "tls_connection.h"

#include <cstdint>

#include "cm_log.h"
#include "cm_string.h"
#include "response_error.h"
#include "response_record.h"
#include "server.h"
#include "tls_config.h"
#include "tls_context.h"
#include "tls_transport.h"

namespace dv_tls {

namespace {

constexpr int kHttpsPort = 443;

// The connection process serves one connection: this is its TLS transport
// while it serves one.
tls_transport* active = nullptr;


// The first ListenTLS port, or 0.
int first_tls_port() {
    // The list ends at the first empty slot, so a port stored after a gap would not be found.
    for (int i = 0; i < DV_MAX_PORTS && config.ports[i] != DV_PORT_EMPTY; ++i) {
        if (dv::slot_ssl(config.ports[i])) return dv::slot_port(config.ports[i]);
    }
    return 0;
}

// A query goes out as it came, but for the bytes that may not stand in a
// header or a URL unescaped.
void append_query(std::string& out, const char* query) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char* p = query; *p != '\0'; ++p) {
        // As unsigned, bytes from 0x80 up compare above 0x7F and give hex indexes from 0 to 15; a
        // signed char could be negative.
        const auto c = static_cast<unsigned char>(*p);
        // `%` is not in the list, so escapes already present are not escaped twice: `a b%20c`
        // becomes `a%20b%20c`. A CR or LF becomes %0D or %0A and cannot end the header line.
        if (c <= ' ' || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
            c == '{' || c == '|' || c == '}') {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
}

// The 400 in clear text, with the server's usual head.
void answer_plain_request(dv::connection& conn) {
    (void)dv::send_response(conn.transport(), dv::memory_response(400, "text/plain", kPlainRequestBody));
    conn.finish(dv::client_input::may_follow);
}

}  // namespace

session::session(dv::connection& conn) noexcept : conn_(conn) {}

session::~session() {
    // A start that failed has reset tls_ and never set plain_, so there is nothing to undo.
    if (!tls_) return;
    active = nullptr;
    // The plain transport goes back before tls_ is destroyed, which happens after this body, so
    // conn_ is not left with a dangling transport.
    conn_.use_transport(*plain_);
}

bool session::start() {
    tls_ = std::make_unique<tls_transport>(new_connection(conn_.slot().port), conn_.descriptor(),
                                           conn_.limits().read_timeout_ms);
    switch (tls_->handshake(conn_.limits().read_timeout_ms, conn_.limits().request_ms)) {
    case handshake_result::done: break;
    case handshake_result::plain_http:
        cm_log("Server", "A request in clear text on a TLS port");
        // conn_ still has its plain transport here, so the 400 goes out unencrypted.
        answer_plain_request(conn_);
        tls_.reset();
        return false;
    case handshake_result::failed:
    case handshake_result::timed_out:
        cm_log("Server", "TLS handshake failed or timed out");
        conn_.close_now();
        tls_.reset();
        return false;
    }
    // Saved before the next line replaces it; the destructor needs it to switch back.
    plain_ = &conn_.transport();
    conn_.use_transport(*tls_);
    active = tls_.get();
    return true;
}

const char* strict_transport_security_for(const dv_config_entry* entry) {
    return active != nullptr ? strict_transport_security(entry) : nullptr;
}

bool answers_for(const dv_config_entry* entry) { return active == nullptr || serves_entry(active->ssl(), entry); }

std::string https_location(const dv_config_entry* entry, const std::string& host, const char* path,
                           const char* query) {
    // On a TLS connection the result is empty even with the redirect on, or the client would be
    // redirected in a loop.
    if (active != nullptr || !redirects_to_https(entry)) return "";
    const int port = first_tls_port();
    std::string location = "https://";
    location.append(host);
    if (port != 0 && port != kHttpsPort) {
        location.push_back(':');
        location.append(std::to_string(port));
    }
    // A null path or one without a leading slash, such as `*`, becomes `/`, so it cannot run on
    // into the host or port.
    cm_append_path_escaped(location, path != nullptr && path[0] == '/' ? path : "/");
    // An empty query that is not null still leaves a trailing `?`.
    if (query != nullptr) {
        location.push_back('?');
        append_query(location, query);
    }
    return location;
}

}  // namespace dv_tls
