// Helpers for the tests of the listening processes: clients bound to a
// source address of their own (127.0.0.2, 127.0.0.3, ... are other
// clients), the listener's 503 reply, bounded waits, and rewriting the
// configuration of a running server.
#ifndef DORV_LISTEN_SUPPORT_H
#define DORV_LISTEN_SUPPORT_H

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "dorv_harness.h"

namespace dorv::e2e {

// A TCP connection from source (a 127.x.y.z address) to 127.0.0.1:port; an
// empty Fd on failure.
Fd connect_from(const char* source, int port);

// connect_from, then sends bytes.
Fd request_from(const char* source, int port, std::string_view bytes);

// Polls pred every 20 ms until it holds, at most timeout.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// What the listening process sends over a cap: the 503 page for the
// machine's host name and port, with Retry-After (and, as every response,
// Connection: close).
std::string expected_503(int port);

// Writes a new configuration to the server's file, with the same ports and
// placeholders as at its start.
void write_config(const DorvServer& server, std::string_view config);

// How often needle occurs in text.
std::size_t count_of(std::string_view text, std::string_view needle);

}  // namespace dorv::e2e

#endif
