// Moving response bytes onto a connection's transport. Every function sends
// what it can and returns false once the peer is gone or stalled; a caller
// then simply stops, and the connection closes.
//
// Sends never block inside the kernel: when the transport is full they wait
// with poll for it to take more, at most its write time-out (the socket's
// SO_SNDTIMEO; none set means no limit). A client that does not make room
// within that time is dropped, even if it still takes a byte now and then.
#ifndef DV_RESPONSE_SEND_H
#define DV_RESPONSE_SEND_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "byte_transport.h"

namespace dv {

// How many bytes the functions below have handed to the transports of this
// process so far: what a response really sent is the difference.
std::uint64_t bytes_sent();

// All of data. `flags` are added to the write's (io_more, say).
bool send_all(transport& out, const void* data, std::size_t len, unsigned flags = io_default);

// head, then body, in as few calls as the socket allows.
bool send_all(transport& out, std::string_view head, const unsigned char* body, std::size_t len);

// head, then len bytes of the file open on fd, from offset `at`: a small
// body is read first and goes out with the head in one call, a larger one
// with sendfile (or read, when sendfile cannot read the descriptor). A file
// that ends early cuts the body short; no byte that was not read from it is
// sent.
bool send_all(transport& out, std::string_view head, int fd, off_t at, std::size_t len);

// head, then len bytes of f from its current position: as above when f has
// a descriptor with a position, else read from the stream. The stream's own
// position is left unspecified.
bool send_all(transport& out, std::string_view head, FILE* f, std::size_t len);

}  // namespace dv

#endif
