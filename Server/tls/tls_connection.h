// A connection on a TLS port: the handshake, then the requests over the TLS
// transport, then close_notify; and what a request needs to know of it.
#ifndef DV_TLS_CONNECTION_H
#define DV_TLS_CONNECTION_H

#include <string>

#include "connection.h"
#include "dv_config.h"

namespace dv_tls {

// Runs the handshake on conn (bounded by its read time-out for each wait
// and its request deadline for the whole), then serve(conn) with every
// byte through TLS. A clear-text HTTP request gets the plain-text 400 that
// says the port speaks TLS; a failed or unfinished handshake closes the
// connection.
void serve_tls(dv::connection& conn, void (*serve)(dv::connection&));

// The TLS connection that this process serves, as the handle that the C
// functions take (an SSL*), or null on a plain connection.
void* current_handle();
// The descriptor of that connection, or -1.
int current_descriptor();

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
