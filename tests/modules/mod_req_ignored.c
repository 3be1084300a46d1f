/* Returns a result whose low byte is no known value, with a status in the
 * upper bits that must not be used: the server treats it as a pass. */
#include "dv_module.h"

enum { UNKNOWN_RESULT = 7, UNUSED_STATUS = 500, STATUS_SHIFT = 8 };

int mod_init(dv_config* config, dv_tool* tools) {
    (void)config;
    (void)tools;
    return 0;
}

int mod_request(dv_tool* tools, dv_http_request* req, dv_http_response* res) {
    (void)tools;
    (void)req;
    (void)res;
    return (UNUSED_STATUS << STATUS_SHIFT) | UNKNOWN_RESULT;
}
