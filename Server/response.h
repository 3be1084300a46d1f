/* Response writer controls beyond the declarations in dv_server.h. */
#ifndef DV_RESPONSE_H
#define DV_RESPONSE_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A connection process answers one request. When that request is a HEAD,
 * the handler turns this on: every response then carries the status line
 * and headers that GET would get (the same Content-Length) and no body.
 * Off by default. */
void dv_response_head_only(bool on);

#ifdef __cplusplus
}
#endif

#endif
