/* A request hook that logs which connection process serves each request
 * ("pid P path /x") and lets the request go on, so that a test can count
 * the processes that served a series of requests. */
#include <sys/types.h>
#include <unistd.h>

#include "dv_module.h"

int mod_init(dv_config* config, dv_tool* tools) {
    (void)config;
    (void)tools;
    return 0;
}

int mod_request(dv_tool* tools, dv_http_request* req, dv_http_response* res) {
    (void)res;
    tools->log("Pid", "pid %d path %s", (int)getpid(), req->path != NULL ? req->path : "");
    return _DV_MODULE_PASS;
}
