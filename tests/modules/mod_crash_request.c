/* A module whose request hook crashes its process (SIGSEGV) for the path
 * "/crash" and passes every other request on: the crash must end only the
 * connection that met it. */
#include <signal.h>
#include <string.h>

#include "dv_module.h"

int mod_init(dv_config* config, dv_tool* tools) {
    (void)config;
    (void)tools;
    return 0;
}

int mod_request(dv_tool* tools, dv_http_request* req, dv_http_response* res) {
    (void)tools;
    (void)res;
    if (req->path != NULL && strcmp(req->path, "/crash") == 0) {
        /* The default action, so that a sanitizer's handler does not turn
         * the crash into a report and an orderly exit. */
        signal(SIGSEGV, SIG_DFL);
        raise(SIGSEGV);
    }
    return _DV_MODULE_PASS;
}
