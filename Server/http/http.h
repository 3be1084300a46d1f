// Reading one request from a connection. dv_http_parse (dv_http.h) is this
// with the server's fixed limits; the limits are parameters here so that
// they can be exercised quickly.
#ifndef DV_HTTP_INTERNAL_H
#define DV_HTTP_INTERNAL_H

#include "dv_http.h"

namespace dv {

struct read_limits {
    int read_timeout_ms;  // longest silence before one read
    int deadline_ms;      // longest time for the whole request, from its first bytes
};

// Same results as dv_http_parse: 0 parsed, 1 bad, -1 time-out.
int http_parse(void* ssl, int sock, dv_http_request* req, read_limits limits) noexcept;

}  // namespace dv

#endif
