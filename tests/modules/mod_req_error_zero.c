/* Fails every request without a status: (0 << 8) | _DV_MODULE_ERROR. */
#include "dv_module.h"

int mod_init(dv_config* config, dv_tool* tools) {
    (void)config;
    (void)tools;
    return 0;
}

int mod_request(dv_tool* tools, dv_http_request* req, dv_http_response* res) {
    (void)tools;
    (void)req;
    (void)res;
    return _DV_MODULE_ERROR;
}
