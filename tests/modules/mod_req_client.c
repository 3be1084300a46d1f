/* A request hook that logs the client's full address as the module
 * interface gives it ("client AF_INET6 ::1 port P"), and whether the access
 * rules let it have the document root's "private.txt" (as the connection's
 * own client, of either family). */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include "dv_module.h"

int mod_init(dv_config* config, dv_tool* tools) {
    (void)config;
    (void)tools;
    return 0;
}

int mod_request(dv_tool* tools, dv_http_request* req, dv_http_response* res) {
    struct sockaddr_storage client;
    struct sockaddr_in own;
    char text[INET6_ADDRSTRLEN] = "";
    const char* family = "none";
    int port = 0;
    const char* root = config.root.root != NULL ? config.root.root : "";
    char path[4096];
    (void)res;
    if (dv_request_client(&client) != 0) {
        tools->log("Client", "no client");
        return _DV_MODULE_PASS;
    }
    if (client.ss_family == AF_INET6) {
        const struct sockaddr_in6* v6 = (const struct sockaddr_in6*)&client;
        family = "AF_INET6";
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        port = ntohs(v6->sin6_port);
    } else if (client.ss_family == AF_INET) {
        const struct sockaddr_in* v4 = (const struct sockaddr_in*)&client;
        family = "AF_INET";
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        port = ntohs(v4->sin_port);
    }
    memset(&own, 0, sizeof own);
    own.sin_family = AF_INET6;
    strncpy(path, root, sizeof path - 32);
    path[sizeof path - 32] = '\0';
    strcat(path, "/private.txt");
    tools->log("Client", "client %s %s port %d, private %s", family, text, port,
               dv_permission_allowed(path, own, *req, NULL) ? "allowed" : "refused");
    return _DV_MODULE_PASS;
}
