// The built-in error page sent as a whole response, with header pairs of
// the caller's (Allow for a 405, Content-Range for a 416); the status texts
// and the C functions are declared in dv_server.h.
#ifndef DV_RESPONSE_ERROR_H
#define DV_RESPONSE_ERROR_H

#include "dv_server.h"

#include <string>
#include <vector>

#include "response_record.h"

namespace dv {

// The server's address line, as error pages and listings end:
// "<address>SIGNATURE Server at NAME Port PORT</address>", the name
// HTML-escaped and " Port PORT" left out where the host entry hides the
// port. Throws when out of memory.
std::string address_line(const char* name, int port, const dv_config_entry* vhost);

// The HTML page for `code`, naming the host name and, unless the host entry
// hides it, port (dv_http_default_error's text). Throws when out of memory.
std::string error_page_text(int code, const char* name, int port, dv_config_entry* vhost);

// Sends the page for `code` through `out`, naming the host as
// dv_http_default_error does; `extra` follows the standard headers. False
// when the page could not be built or the peer went away.
bool send_error_page(transport& out, int code, const char* name, int port, dv_config_entry* vhost,
                     const std::vector<header_pair>& extra, bool head_only);

// The same response as bytes, without sending it: for a page that is built
// once and sent many times. Empty when the page could not be built.
std::string render_error_page(int code, const char* name, int port, dv_config_entry* vhost,
                              const std::vector<header_pair>& extra);

}  // namespace dv

#endif
