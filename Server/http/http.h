// Reading one request from a connection. dv_http_parse (dv_http.h) is this
// over a socket with the server's fixed limits; here the limits are the
// connection's, so that they can be exercised quickly.
#ifndef DV_HTTP_INTERNAL_H
#define DV_HTTP_INTERNAL_H

#include "connection.h"
#include "dv_http.h"
#include "http_parser.h"

namespace dv {

// The limits every connection of the server has.
inline constexpr deadlines kRequestDeadlines{DV_READ_TIMEOUT_MS, DV_REQUEST_DEADLINE_MS};

// Same results as dv_http_parse: 0 parsed, 1 bad, -1 time-out. The request
// is taken from the connection's buffer, which is filled as needed; what
// follows the request's head stays there.
// `waiting`, when set, is called once, before the first wait for bytes
// that have not arrived yet: a request whose head came whole never calls
// it. It must not throw.
int http_parse(connection& conn, dv_http_request* req, void (*waiting)() = nullptr) noexcept;

}  // namespace dv

#endif
