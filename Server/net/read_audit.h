// A hook called just before every read from a client's socket (by the
// transport), with the recv flags of the read. The server's own definition
// does nothing; a test build links one of its own that records who the
// process is at that moment.
#ifndef DV_READ_AUDIT_H
#define DV_READ_AUDIT_H

namespace dv {

void read_audit(int sock, int recv_flags);

}  // namespace dv

#endif
