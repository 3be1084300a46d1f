// The TLS contexts: one per host that has its own certificate (the top level
// and each such virtual host), all with the same protocols, ciphers and
// callbacks. A connection starts on the top level's (or, without one, on
// any) and the client's server name (SNI) moves it to the context of the
// host that the name selects, by the rule that selects a host's section for
// a request. A host without a certificate of its own is served with the top
// level's; where there is none, the handshake ends with an alert.
//
// Every context refuses renegotiation and compression, offers http/1.1 by
// ALPN and encrypts its session tickets with the shared keys.
#ifndef DV_TLS_CONTEXT_H
#define DV_TLS_CONTEXT_H

#include <openssl/ssl.h>

#include <memory>

#include "cm_openssl_ptr.h"
#include "dv_config.h"

namespace dv_tls {

using ssl_ptr = cm_ssl_ptr;

// Builds the contexts from the settings read (see tls_config.h) and makes
// the ticket keys; false after logging why.
bool build_contexts();
void drop_contexts();
bool have_contexts();

// The context whose certificate serves a host entry: its own, else the top
// level's; null when there is none.
SSL_CTX* context_for(const dv_config_entry* entry);

// A server-side connection for an accepted socket on TLS port `port`, not
// yet attached to the socket; null when there is no context.
ssl_ptr new_connection(int port);

// After the handshake: the host entry that the client's server name
// selected (the root entry without a name or for an unknown one), and
// whether a request for `entry` may be served on this connection: its
// certificate is the one the handshake used.
const dv_config_entry* handshake_entry(const SSL* ssl);
bool serves_entry(const SSL* ssl, const dv_config_entry* entry);

// The protocol the handshake agreed on by ALPN; ALPN's name of HTTP/1.1.
inline constexpr unsigned char kAlpnHttp11[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};

}  // namespace dv_tls

#endif
