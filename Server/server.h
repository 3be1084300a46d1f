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
/* Accepts connections while `running`, each in a process of its own. */
void dv_server_loop(void);
void close_socket(int sock);

#ifdef __cplusplus
}
#endif

#endif
