// The transport pair for modules: thin shims over the plain transport.
#include "transport.h"

#include "byte_transport.h"

extern "C" size_t dv_read(void*, int s, void* data, size_t len) {
    return static_cast<size_t>(dv::socket_transport(s).read(data, len, dv::io_default));
}

extern "C" size_t dv_write(void*, int s, void* data, size_t len) {
    return static_cast<size_t>(dv::socket_transport(s).write(data, len, dv::io_default));
}
