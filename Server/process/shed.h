// The answer of a listening process to a connection over a cap: a complete
// 503 response, built once at start-up for each listening port, sent
// without ever waiting for the client; on a TLS port only the close.
#ifndef DV_SHED_H
#define DV_SHED_H

#include <cstddef>

#include "byte_transport.h"

namespace dv_shed {

// Builds the responses for the listening sockets 0 to sockcount - 1, after
// the signature is known.
void prepare();
// Sends the response for listening socket slot through `to` if it takes
// it at once, and ends the sending side; the caller closes the socket.
// The bytes of the page that went out: 0 when the response did not.
std::size_t answer(dv::transport& to, int slot);

}  // namespace dv_shed

#endif
