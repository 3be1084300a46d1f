// The C function of dv_config.h that is a shim over the server's C++: the
// access decision for an IPv4 client, as modules have it.
#include "dv_config.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "access.h"

// The decision for an IPv4 client. A caller that has no client address to
// give (any family but AF_INET) gets the decision for none: address rules
// then decide nothing. The request takes no part.
extern "C" bool dv_permission_allowed(const char* path, struct sockaddr_in addr, dv_http_request /*req*/,
                                      dv_config_entry* vhost) {
    sockaddr_storage client{};
    if (addr.sin_family == AF_INET) std::memcpy(&client, &addr, sizeof addr);
    return dv::access_allowed(path, client, vhost);
}
