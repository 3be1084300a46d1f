// The addresses of the listening port slots.
#include "listen_addresses.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <vector>

#include "net_address.h"

namespace dv_listen {

namespace {

// Indexed by slot; a family of AF_UNSPEC stands for every IPv4 address.
std::vector<sockaddr_storage> addresses;

}  // namespace

void set_address(int slot, const sockaddr_storage& address) {
    if (slot < 0) return;
    if (addresses.size() <= static_cast<std::size_t>(slot)) addresses.resize(static_cast<std::size_t>(slot) + 1);
    addresses[static_cast<std::size_t>(slot)] = address;
}

sockaddr_storage address_of(int slot, uint16_t port) {
    sockaddr_storage out{};
    if (slot >= 0 && static_cast<std::size_t>(slot) < addresses.size()) out = addresses[static_cast<std::size_t>(slot)];
    if (out.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6&>(out).sin6_port = htons(port);
        return out;
    }
    auto& v4 = reinterpret_cast<sockaddr_in&>(out);
    if (v4.sin_family != AF_INET) v4.sin_addr.s_addr = htonl(INADDR_ANY);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    return out;
}

// Written only when there is something to forget: every page the listening
// process has written is paid again at every fork.
void reset_addresses() {
    if (!addresses.empty()) std::vector<sockaddr_storage>().swap(addresses);
}

std::string address_label(const sockaddr_storage& address) {
    const std::string text = dv::address_text(address);
    return address.ss_family == AF_INET6 ? "[" + text + "]" : text;
}

}  // namespace dv_listen
