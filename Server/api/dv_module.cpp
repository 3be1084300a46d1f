// The C functions of dv_module.h that tell a request hook about its
// request (shims over the current request), and the one that hands the
// server a host's user.
#include "dv_module.h"

#include <new>

#include "client_address.h"
#include "host_users.h"
#include "request.h"

extern "C" int dv_request_host(const char** name, int* port) {
    const dv::request* r = dv::current();
    const bool chosen = r != nullptr && r->host_chosen();
    if (name != nullptr) *name = chosen ? r->host.name : nullptr;
    if (port != nullptr) *port = chosen ? r->host.port : 0;
    return chosen ? 0 : 1;
}

extern "C" int dv_request_socket(void) {
    const dv::request* r = dv::current();
    return r != nullptr ? r->conn.descriptor() : -1;
}

extern "C" dv_config_entry* dv_request_entry(void) {
    const dv::request* r = dv::current();
    return r != nullptr && r->host_chosen() ? r->host.entry : nullptr;
}

extern "C" int dv_request_client(struct sockaddr_storage* address) {
    const sockaddr_storage& client = dv::client_address();
    if (address == nullptr || client.ss_family == AF_UNSPEC) return 1;
    *address = client;
    return 0;
}

extern "C" int dv_set_host_user(dv_config_entry* entry, uid_t uid, gid_t gid, const char* name) {
    try {
        return dv::set_host_user(entry, uid, gid, name != nullptr ? name : "") ? 0 : 1;
    } catch (const std::bad_alloc&) {
        return 1;
    }
}
