/* The request handler. Plain C. */
#ifndef DV_HANDLER_H
#define DV_HANDLER_H

#include <netinet/in.h>
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Serves one connection: reads its request, answers it and closes it. */
void dv_server_pass(int sock, bool ssl, int port, struct sockaddr_in addr);

#ifdef __cplusplus
}
#endif

#endif
