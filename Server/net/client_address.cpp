// The address of the connection process's client.
#include "client_address.h"

namespace {

sockaddr_storage current{};

}  // namespace

namespace dv {

void set_client_address(const sockaddr_storage& address) { current = address; }

const sockaddr_storage& client_address() { return current; }

}  // namespace dv
