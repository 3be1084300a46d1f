// Helpers for the tests of listening addresses and clients of both
// families: connections to any numeric address, from any source address,
// and a network namespace of the test's own with addresses of its choosing.
#ifndef DORV_ADDRESS_SUPPORT_H
#define DORV_ADDRESS_SUPPORT_H

#include <string>
#include <string_view>

#include "dorv_harness.h"

namespace dorv::e2e {

// A TCP connection to address:port (numeric, either family), bound first
// to source when it is not empty; an empty Fd on failure.
Fd connect_to(const std::string& address, int port, const std::string& source = "");

// Connects, sends request and reads the reply until the server closes; an
// empty reply when the connection is refused.
RawReply fetch_at(const std::string& address, int port, std::string_view request, const std::string& source = "");

// Whether this machine can bind ::1.
bool has_ipv6_loopback();

// Moves the calling process (the test, and the servers it starts from now
// on) into a network namespace of its own, with its loopback device up and
// the given addresses on it ("2001:db8:1::1/128", "127.0.0.2/8" style).
// An empty text on success, otherwise why not (no privilege, no `ip`).
std::string enter_own_network(const std::vector<std::string>& addresses);

}  // namespace dorv::e2e

#endif
