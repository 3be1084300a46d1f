// The request handler: one connection, one request, from the parse to the
// closed socket (dv_server_pass in handler.h is the same for C callers).
#ifndef DV_REQUEST_HANDLER_H
#define DV_REQUEST_HANDLER_H

#include "connection.h"

namespace dv {

// Serves the connection: reads its request, answers it and closes it.
void serve_connection(connection& conn);

}  // namespace dv

#endif
