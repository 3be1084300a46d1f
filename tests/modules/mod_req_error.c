/* Refuses every request with the server's 403 page. */
#include "dv_module.h"

enum { REFUSED_STATUS = 403, STATUS_SHIFT = 8 };

int mod_init(dv_config* config, dv_tool* tools) {
    (void)config;
    (void)tools;
    return 0;
}

int mod_request(dv_tool* tools, dv_http_request* req, dv_http_response* res) {
    (void)tools;
    (void)req;
    (void)res;
    return (REFUSED_STATUS << STATUS_SHIFT) | _DV_MODULE_ERROR;
}
