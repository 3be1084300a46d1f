// The C function of dv_http.h that is a shim over the server's C++: one
// request read from a bare socket with the server's limits.
#include "dv_http.h"

#include "connection.h"
#include "http.h"

extern "C" int dv_http_parse(void*, int sock, dv_http_request* req) {
    dv::connection conn(sock, {}, dv::kRequestDeadlines, dv::connection::ownership::borrowed);
    return dv::http_parse(conn, req);
}
