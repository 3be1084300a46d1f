// A connection on a TLS port: the handshake, then the requests over the TLS
// transport, then close_notify; and what a request needs to know of it.
#ifndef DV_TLS_CONNECTION_H
#define DV_TLS_CONNECTION_H

#include <memory>
#include <string>

#include "connection.h"
#include "dv_config.h"

namespace dv_tls {

class tls_transport;

// The TLS side of one connection on a TLS port, for as long as it lives.
//
//     dv_tls::session tls(conn);
//     if (conn.slot().ssl && !tls.start()) return;   // answered or closed
//     ...every byte through TLS from here, until close_notify...
class session {
public:
    explicit session(dv::connection& conn) noexcept;
    // The plain transport is back; the connection has ended by then.
    ~session();
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    // Runs the handshake (bounded by conn's read time-out for each wait and
    // its request deadline for the whole) and puts the TLS transport in the
    // plain one's place. False when there is nothing to serve: a clear-text
    // HTTP request got the plain-text 400 that says that the port speaks
    // TLS, or the handshake failed or did not finish, and the connection
    // is closed.
    bool start();

private:
    dv::connection& conn_;
    std::unique_ptr<tls_transport> tls_;
    dv::transport* plain_ = nullptr;
};

// The Strict-Transport-Security value for a response to a request for
// `entry` on this connection: null on a plain connection or for a host
// without one.
const char* strict_transport_security_for(const dv_config_entry* entry);

// Whether a request for `entry` may be answered on this connection: on a
// plain one always; on a TLS one when the handshake used entry's
// certificate (else 421).
bool answers_for(const dv_config_entry* entry);

// The Location of the redirect of a plain request to HTTPS when `entry`
// asks for one (RedirectToHTTPS on) and this connection is plain:
// "https://HOST[:PORT]PATH[?QUERY]", the port being the first ListenTLS
// port unless it is 443. Empty when there is no redirect.
std::string https_location(const dv_config_entry* entry, const std::string& host, const char* path,
                           const char* query);

}  // namespace dv_tls

#endif
