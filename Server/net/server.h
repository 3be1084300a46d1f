// The slots of the port list as the listeners and the request handler read
// them; the listening sockets themselves are declared in dv_server.h.
#ifndef DV_SERVER_LISTEN_H
#define DV_SERVER_LISTEN_H

#include "dv_server.h"

#include <cstdint>

namespace dv {

// A slot of config.ports: the port in its low 32 bits, the ssl flag in bit
// 32. The port that the request handler and the pages are told of,
inline int slot_port(std::uint64_t slot) { return static_cast<int>(static_cast<std::uint32_t>(slot)); }
// the TCP port that the slot's socket is bound to,
inline std::uint16_t tcp_port(std::uint64_t slot) { return static_cast<std::uint16_t>(slot); }
// and the flag.
inline bool slot_ssl(std::uint64_t slot) { return (slot & (std::uint64_t{1} << 32)) != 0; }

// The listening sockets (sockets[] and sockcount in dv_server.h) have one
// owner, this file's source: everything else reads them, and changes them
// only through these.
//
// Closes every listening socket of this process; the set is empty after.
void close_listeners();
// Puts the count sockets of fds in place of the current ones, which are
// closed: the set that a reload's new server hands back.
void replace_listeners(const int* fds, int count);

}  // namespace dv

#endif
