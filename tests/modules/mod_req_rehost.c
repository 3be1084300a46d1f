/* Rewrites the request's Host headers to the value of its X-Rehost header,
 * when it has one, and lets the request go on: the host that serves it was
 * chosen before any hook ran, so the rewrite must change nothing. */
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "dv_module.h"

int mod_init(dv_config* config, dv_tool* tools) {
    (void)config;
    (void)tools;
    return 0;
}

int mod_request(dv_tool* tools, dv_http_request* req, dv_http_response* res) {
    const char* rehost = NULL;
    char** h;
    (void)tools;
    (void)res;
    if (req->headers == NULL) return _DV_MODULE_PASS;
    for (h = req->headers; h[0] != NULL && h[1] != NULL; h += 2) {
        if (strcasecmp(h[0], "X-Rehost") == 0) rehost = h[1];
    }
    if (rehost == NULL) return _DV_MODULE_PASS;
    for (h = req->headers; h[0] != NULL && h[1] != NULL; h += 2) {
        if (strcasecmp(h[0], "Host") == 0) {
            size_t n = strlen(rehost) + 1;
            char* copy = malloc(n);
            if (copy == NULL) return _DV_MODULE_PASS;
            memcpy(copy, rehost, n);
            free(h[1]);
            h[1] = copy;
        }
    }
    return _DV_MODULE_PASS;
}
