// The transport pair for modules: on the socket of the request being
// served, its connection's transport (TLS on a TLS port), with the bytes
// that the connection has read ahead coming first; on any other socket,
// the plain one.
#include "transport.h"

#include <algorithm>
#include <cstring>

#include "byte_transport.h"
#include "request.h"

namespace {

// The connection of the request on socket s, when there is one.
dv::connection* connection_on(int s) {
    dv::request* r = dv::current_on(s);
    return r != nullptr ? &r->conn : nullptr;
}

}  // namespace

extern "C" size_t dv_read(void*, int s, void* data, size_t len) {
    dv::connection* conn = connection_on(s);
    if (conn == nullptr) return static_cast<size_t>(dv::socket_transport(s).read(data, len, dv::io_default));
    if (conn->buffered_size() > 0) {
        const std::size_t n = std::min(len, conn->buffered_size());
        std::memcpy(data, conn->buffered(), n);
        conn->consume(n);
        return n;
    }
    return static_cast<size_t>(conn->transport().read(data, len, dv::io_default));
}

extern "C" size_t dv_write(void*, int s, void* data, size_t len) {
    dv::connection* conn = connection_on(s);
    dv::socket_transport plain(s);
    dv::transport& out = conn != nullptr ? conn->transport() : plain;
    return static_cast<size_t>(out.write(data, len, dv::io_default));
}
