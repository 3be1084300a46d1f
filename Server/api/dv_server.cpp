// The C functions of dv_server.h that are shims over the server's C++: the
// transport pair, the writer, the error page, the directory index and the
// request handler. The ones whose C signature is their implementation
// (the lookups, start-up, the listeners) stay with their subsystems.
#include "dv_server.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "byte_transport.h"
#include "cm_alloc.h"
#include "connection.h"
#include "dirindex.h"
#include "handler_answer.h"
#include "http.h"
#include "request.h"
#include "request_handler.h"
#include "response_error.h"
#include "response_record.h"

namespace {

// The connection of the request on socket s, when there is one: the
// transport pair goes through its transport (TLS on a TLS port).
dv::connection* connection_on(int s) {
    dv::request* r = dv::current_on(s);
    return r != nullptr ? &r->conn : nullptr;
}

}  // namespace

// On the request's socket, what the connection has read ahead comes first.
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

extern "C" void _dv_process_page(void*, int sock, const char* status, const char* type, FILE* f,
                                 const unsigned char* doc, size_t size, char** headers, time_t mtime, time_t cmtime) {
    try {
        dv::response r;
        r.status = status != nullptr ? status : "";
        r.type = type;
        // A stream takes precedence over memory when both are given.
        if (f != nullptr) {
            r.source = dv::body_source::stream;
            r.stream = f;
        } else if (doc != nullptr) {
            r.source = dv::body_source::memory;
            r.memory = doc;
        }
        r.size = size;
        for (char** h = headers; h != nullptr && h[0] != nullptr && h[1] != nullptr; h += 2)
            r.headers.emplace_back(h[0], h[1]);
        r.mtime = mtime;
        r.cmtime = cmtime;
        dv::answer_on(sock, [&](dv::request& rq) {
            r.head_only = rq.head_only;
            dv::send_response(rq.conn.transport(), r);
        });
    } catch (...) {
        // Out of memory while building the headers: the response is dropped
        // and the connection closes.
    }
}

extern "C" void dv_process_page(void* ssl, int sock, const char* status, const char* type, FILE* f,
                                const unsigned char* doc, size_t size, time_t mtime, time_t cmtime) {
    _dv_process_page(ssl, sock, status, type, f, doc, size, nullptr, mtime, cmtime);
}

extern "C" char* dv_http_default_error(int code, char* name, int port, dv_config_entry* vhost) {
    try {
        return cm_new_text(dv::error_page_text(code, name, port, vhost));
    } catch (...) {
        return nullptr;
    }
}

extern "C" void dv_http_error(void*, int sock, int error, char* name, int port, dv_config_entry* vhost) {
    dv::answer_on(sock, [&](dv::request& rq) {
        dv::send_error_page(rq.conn.transport(), error, name, port, vhost, {}, rq.head_only);
    });
}

extern "C" void dv_directory_index(void*, int sock, const char* path, const char* req_path,
                                   dv_config_entry* vhost_entry, const char* name, int port) {
    dv::answer_on(sock, [&](dv::request& rq) {
        const dv::host_choice host{name, port, vhost_entry};
        dv::answer_error(rq, dv::directory_index(rq, host, path, req_path), host);
    });
}

extern "C" void dv_server_pass(int sock, bool ssl, int port, struct sockaddr_in addr) {
    dv::connection conn(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr, {port, ssl},
                        dv::kRequestDeadlines);
    dv::serve_connection(conn);
}
