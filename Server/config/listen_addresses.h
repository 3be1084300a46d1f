// The address that each listening port binds. The port slots of the
// configuration record keep their layout (modules see it); the addresses
// live here beside them, slot by slot.
#ifndef DV_LISTEN_ADDRESSES_H
#define DV_LISTEN_ADDRESSES_H

#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace dv_listen {

// Slot `slot` of the port list binds `address` (family and address; the
// port stays the slot's).
void set_address(int slot, const sockaddr_storage& address);
// The address of slot `slot` with TCP port `port`: the one set for it, or
// every IPv4 address for a slot that was given a port only.
sockaddr_storage address_of(int slot, uint16_t port);
// Forgets every address (with the rest of the configuration).
void reset_addresses();

// An address as a listening word writes it: "127.0.0.1", "[::1]".
std::string address_label(const sockaddr_storage& address);

}  // namespace dv_listen

#endif
