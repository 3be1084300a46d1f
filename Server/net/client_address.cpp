// The address of the connection process's client, and what modules are
// told of it.
#include "client_address.h"

#include "dv_module.h"

namespace {

sockaddr_storage current{};

}  // namespace

namespace dv {

void set_client_address(const sockaddr_storage& address) { current = address; }

const sockaddr_storage& client_address() { return current; }

}  // namespace dv

extern "C" int dv_request_client(struct sockaddr_storage* address) {
    if (address == nullptr || current.ss_family == AF_UNSPEC) return 1;
    *address = current;
    return 0;
}
