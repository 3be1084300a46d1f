/* The listening sockets and the connection loop. Plain C. */
#ifndef DV_SERVER_LISTEN_H
#define DV_SERVER_LISTEN_H

#include <netinet/in.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DV_MAX_SOCKETS 1024

/* One slot per configured port, in the order of the port list. */
extern int sockets[DV_MAX_SOCKETS];
extern struct sockaddr_in addresses[DV_MAX_SOCKETS];
extern int sockcount;
/* Opens a listening socket for every configured port. 0, or 1 after logging
 * why one could not be opened. */
int dv_server_init(void);
/* What dv_server_init checks before it opens anything: 0, or 1 after
 * logging why the ports cannot be served. */
int dv_server_check(void);
/* Accepts connections while `running`, each in a process of its own. */
void dv_server_loop(void);
void close_socket(int sock);

#ifdef __cplusplus
}

#include <cstdint>

namespace dv {

// A slot of config.ports: the port in its low 32 bits, the ssl flag in bit
// 32. The port that the request handler and the pages are told of,
inline int slot_port(std::uint64_t slot) { return static_cast<int>(static_cast<std::uint32_t>(slot)); }
// the TCP port that the slot's socket is bound to,
inline std::uint16_t tcp_port(std::uint64_t slot) { return static_cast<std::uint16_t>(slot); }
// and the flag.
inline bool slot_ssl(std::uint64_t slot) { return (slot & (std::uint64_t{1} << 32)) != 0; }

}  // namespace dv
#endif

#endif
