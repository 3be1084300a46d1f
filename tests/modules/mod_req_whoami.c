/* A request hook that logs who the connection process is when the hook
 * runs ("uid U gid G groups N") and lets the request go on. */
#include <sys/types.h>
#include <unistd.h>

#include "dv_module.h"

int mod_init(dv_config* config, dv_tool* tools) {
    (void)config;
    (void)tools;
    return 0;
}

int mod_request(dv_tool* tools, dv_http_request* req, dv_http_response* res) {
    (void)req;
    (void)res;
    tools->log("Whoami", "uid %d gid %d groups %d", (int)geteuid(), (int)getegid(), getgroups(0, 0));
    return _DV_MODULE_PASS;
}
