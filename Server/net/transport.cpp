// The transport pair over plain sockets.
#include "transport.h"

#include <sys/socket.h>

#include "read_audit.h"

extern "C" size_t dv_read(void*, int s, void* data, size_t len) {
    dv_read_audit(s, 0);
    return static_cast<size_t>(recv(s, data, len, 0));
}

extern "C" size_t dv_write(void*, int s, void* data, size_t len) {
    return static_cast<size_t>(send(s, data, len, MSG_NOSIGNAL));
}
