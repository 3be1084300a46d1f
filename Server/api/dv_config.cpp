// The C function of dv_config.h that is a shim over the server's C++: the
// access decision for an IPv4 client, as modules have it.
#include "dv_config.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "access.h"
#include "client_address.h"

// The decision for an IPv4 client; a record of family AF_INET6 stands for
// the connection's own client, of either family (dv_request_client). A
// caller with no client address to give (any other family) gets the
// decision for none: address rules then decide nothing. The request takes
// no part.
extern "C" bool dv_permission_allowed(const char* path, struct sockaddr_in addr, dv_http_request /*req*/,
                                      dv_config_entry* vhost) {
    sockaddr_storage client{};
    if (addr.sin_family == AF_INET) std::memcpy(&client, &addr, sizeof addr);
    if (addr.sin_family == AF_INET6) client = dv::client_address();
    return dv::access_allowed(path, client, vhost);
}
