/* The transport pair: every byte read from or written to a client by the
 * parser and by modules. The ssl handle is ignored; there is no secure
 * transport. Plain C. */
#ifndef DV_TRANSPORT_H
#define DV_TRANSPORT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* recv and send on s; what they return, as a size (so -1 becomes SIZE_MAX).
 * A write to a peer that has gone raises no SIGPIPE. */
size_t dv_read(void* ssl, int s, void* data, size_t len);
size_t dv_write(void* ssl, int s, void* data, size_t len);

#ifdef __cplusplus
}
#endif

#endif
