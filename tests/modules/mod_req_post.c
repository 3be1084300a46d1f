/* Answers POST, and any method for /module, itself: asks the server for
 * its connection's socket and sends a page through the server's writer,
 * then stops the request. Every other request passes. */
#include <string.h>

#include "dv_module.h"
#include "dv_server.h"

static const char answer[] = "posted\n";

int mod_init(dv_config* config, dv_tool* tools) {
    (void)config;
    (void)tools;
    return 0;
}

int mod_request(dv_tool* tools, dv_http_request* req, dv_http_response* res) {
    int sock;
    (void)tools;
    (void)res;
    if (strcmp(req->method, "POST") != 0 && strcmp(req->path, "/module") != 0) return _DV_MODULE_PASS;
    sock = dv_request_socket();
    if (sock < 0) return (500 << 8) | _DV_MODULE_ERROR;
    dv_process_page(NULL, sock, dv_http_status(200), "text/plain", NULL, (const unsigned char*)answer,
                    sizeof answer - 1, 0, 0);
    return _DV_MODULE_STOP;
}
