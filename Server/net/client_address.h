// The address of the client that the connection process serves, for what
// is asked of it without a connection at hand: the module interface's
// accessor, and the listing that a module asks for.
#ifndef DV_CLIENT_ADDRESS_H
#define DV_CLIENT_ADDRESS_H

#include <sys/socket.h>

namespace dv {

// Set once the connection process knows its client (the peer of its
// socket, or the client that a trusted balancer's PROXY header names).
void set_client_address(const sockaddr_storage& address);

// The client's address; family AF_UNSPEC before one is set.
const sockaddr_storage& client_address();

}  // namespace dv

#endif
