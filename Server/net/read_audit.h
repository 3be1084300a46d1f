/* A hook called just before every read from a client's socket, with the
 * flags of the read. The server's own definition does nothing; a test build
 * links one of its own that records who the process is at that moment. */
#ifndef DV_READ_AUDIT_H
#define DV_READ_AUDIT_H

#ifdef __cplusplus
extern "C" {
#endif

void dv_read_audit(int sock, int flags);

#ifdef __cplusplus
}
#endif

#endif
