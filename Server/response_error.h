// The built-in error page as a whole response, with header pairs of the
// caller's (Allow for a 405, Content-Range for a 416).
#ifndef DV_RESPONSE_ERROR_H
#define DV_RESPONSE_ERROR_H

#include <string>
#include <vector>

#include "dv_config.h"
#include "response_record.h"

namespace dv {

// Sends the page for `code`, naming the host as dv_http_default_error
// does; `extra` follows the standard headers. False when the page could
// not be built or the peer went away.
bool send_error_page(int sock, int code, const char* name, int port, dv_config_entry* vhost,
                     const std::vector<header_pair>& extra, bool head_only);

// The same response as bytes, without sending it: for a page that is built
// once and sent many times. Empty when the page could not be built.
std::string render_error_page(int code, const char* name, int port, dv_config_entry* vhost,
                              const std::vector<header_pair>& extra);

}  // namespace dv

#endif
