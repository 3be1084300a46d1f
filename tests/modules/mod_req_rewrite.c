/* Serves /rewritten.txt for requests to /rewrite-me, by replacing the
 * request's path with a new heap text. Every other request passes. */
#include <stdlib.h>
#include <string.h>

#include "dv_module.h"

static const char trigger[] = "/rewrite-me";
static const char target[] = "/rewritten.txt";

int mod_init(dv_config* config, dv_tool* tools) {
    (void)config;
    (void)tools;
    return 0;
}

int mod_request(dv_tool* tools, dv_http_request* req, dv_http_response* res) {
    char* path;
    (void)res;
    if (req->path == NULL || strcmp(req->path, trigger) != 0) return _DV_MODULE_PASS;
    path = malloc(sizeof target);
    if (path == NULL) return _DV_MODULE_PASS;
    memcpy(path, target, sizeof target);
    free(req->path);
    req->path = path;
    tools->log("ReqRewrite", "path rewritten to %s", path);
    return _DV_MODULE_PASS;
}
