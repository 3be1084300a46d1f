// The answer of a listening process to a connection over a cap: a complete
// 503 response, built once at start-up for each listening port, sent
// without ever waiting for the client.
#ifndef DV_SHED_H
#define DV_SHED_H

namespace dv_shed {

// Builds the responses for the listening sockets 0 to sockcount - 1, after
// the signature is known.
void prepare();
// Sends the response for listening socket slot on conn if its buffer takes
// it at once, and closes conn.
void answer(int conn, int slot);

}  // namespace dv_shed

#endif
