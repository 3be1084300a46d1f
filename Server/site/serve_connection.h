// The request handler's entry for a connection from a client of either
// family; dv_server_pass (handler.h) is the same for an IPv4 client.
#ifndef DV_SERVE_CONNECTION_H
#define DV_SERVE_CONNECTION_H

#include <sys/socket.h>

namespace dv {

// Serves one connection: reads its request, answers it and closes it.
void serve_connection(int sock, bool ssl, int port, const sockaddr_storage& client);

}  // namespace dv

#endif
