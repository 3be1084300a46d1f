/* Answers GET /written itself with a whole response written by dv_write,
 * with a null handle, on its connection's socket (the one descriptor of the
 * connection process with a peer), as a module written before TLS does;
 * then stops the request. Every other request passes. */
#define _POSIX_C_SOURCE 200112L

#include <string.h>
#include <sys/socket.h>

#include "dv_module.h"
#include "dv_server.h"

enum { MAX_DESCRIPTOR = 1024 };

static const char answer[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 8\r\nConnection: close\r\n\r\nwritten\n";

int mod_init(dv_config* config, dv_tool* tools) {
    (void)config;
    (void)tools;
    return 0;
}

static int connection_socket(void) {
    int fd;
    for (fd = 0; fd < MAX_DESCRIPTOR; ++fd) {
        struct sockaddr_storage peer;
        socklen_t len = sizeof peer;
        if (getpeername(fd, (struct sockaddr*)&peer, &len) == 0) return fd;
    }
    return -1;
}

int mod_request(dv_tool* tools, dv_http_request* req, dv_http_response* res) {
    int sock;
    (void)tools;
    (void)res;
    if (strcmp(req->path, "/written") != 0) return _DV_MODULE_PASS;
    sock = connection_socket();
    if (sock < 0) return (500 << 8) | _DV_MODULE_ERROR;
    dv_write(NULL, sock, (void*)answer, sizeof answer - 1);
    return _DV_MODULE_STOP;
}
