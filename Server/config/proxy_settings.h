// Which listening ports expect a PROXY protocol header before the request
// (ProxyProtocol), and who may send one (TrustedProxy): a balancer in front
// that names the client it accepted each connection from.
#ifndef DV_PROXY_SETTINGS_H
#define DV_PROXY_SETTINGS_H

#include <sys/socket.h>

#include "net_address.h"

namespace dv_proxy {

// Connections to this port (as Listen wrote it) begin with a header.
void add_port(int port);
bool on_port(int port);
// Whether any port expects one.
bool any_port();

// A balancer's address or prefix.
void add_trusted(const dv::address_prefix& prefix);
// Whether address may send a header.
bool trusted(const sockaddr_storage& address);

// Back to none of either (with the rest of the configuration).
void reset();

}  // namespace dv_proxy

#endif
