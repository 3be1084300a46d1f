/* Status texts and the built-in error page. The C functions are plain C;
 * the C++ ones send the page as a whole response, with header pairs of the
 * caller's (Allow for a 405, Content-Range for a 416). */
#ifndef DV_RESPONSE_ERROR_H
#define DV_RESPONSE_ERROR_H

#include "dv_config.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The status text of code ("404 Not Found"); "400 Bad Request" for a code
 * without a text of its own. */
const char* dv_http_status(int code);
/* The HTML error page for code, naming the host name and, unless the host
 * entry hides it, port. A heap text the caller frees; null when out of
 * memory. */
char* dv_http_default_error(int code, char* name, int port, dv_config_entry* vhost);
/* Sends that page as the response on sock. */
void dv_http_error(void* ssl, int sock, int error, char* name, int port, dv_config_entry* vhost);

#ifdef __cplusplus
}

#include <string>
#include <vector>

#include "response_record.h"

namespace dv {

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

#endif
