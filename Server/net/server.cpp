// The listening sockets. The loop that accepts on them is in process.cpp.
#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "cm_log.h"
#include "dv_config.h"
#include "handover.h"
#include "listen_addresses.h"
#include "process.h"

int sockets[DV_MAX_SOCKETS];
struct sockaddr_in addresses[DV_MAX_SOCKETS];
int sockcount;

namespace {

constexpr int kBacklog = 128;

int count_ports() {
    int count = 0;
    while (count < DV_MAX_PORTS + 1 && config.ports[count] != DV_PORT_EMPTY) ++count;
    return count;
}

int set_flag(int sock, int level, int option) {
    const int on = 1;
    return setsockopt(sock, level, option, &on, sizeof on);
}

// Slot i's address: the one Listen gave it (every IPv4 address for a bare
// port), the slot's TCP port. The IPv4 table keeps an IPv4 slot's address;
// an IPv6 slot's entry stays zero.
sockaddr_storage set_address(int i) {
    const sockaddr_storage address = dv_listen::address_of(i, dv::tcp_port(config.ports[i]));
    std::memset(&addresses[i], 0, sizeof addresses[i]);
    if (address.ss_family == AF_INET) std::memcpy(&addresses[i], &address, sizeof addresses[i]);
    return address;
}

socklen_t length_of(const sockaddr_storage& address) {
    return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// "Bind failure on port 80: Permission denied (EACCES)": what failed, the
// port (and the address, when it is not every IPv4 one) and the reason, for
// the operator who has to free the port or pick another.
void log_listener_failure(const char* what, int i, const sockaddr_storage& address, int error) {
    const char* name = strerrorname_np(error);
    const std::string reason =
        std::string(std::strerror(error)) + " (" + (name != nullptr ? name : std::to_string(error)) + ")";
    const bool any_ipv4 = address.ss_family == AF_INET &&
                          reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr == htonl(INADDR_ANY);
    const std::string on = any_ipv4 ? "" : " on " + dv_listen::address_label(address);
    cm_log("Server", "%s on port %d%s: %s", what, static_cast<int>(dv::tcp_port(config.ports[i])), on.c_str(),
           reason.c_str());
}

// Closes sock (when there is one) and logs what failed with errno; false,
// for the caller to return.
bool fail_listener(int sock, const char* what, int i, const sockaddr_storage& address) {
    const int error = errno;
    if (sock >= 0) close_socket(sock);
    log_listener_failure(what, i, address, error);
    return false;
}

// Opens, binds and listens on slot i; false after logging why.
bool open_listener(int i) {
    const sockaddr_storage address = set_address(i);
    const int sock = socket(address.ss_family, SOCK_STREAM, IPPROTO_TCP);
    if (sock < 0) {
        const int error = errno;
        if (error == EAFNOSUPPORT && address.ss_family == AF_INET6) {
            // Said always: the bundled configuration listens on [::].
            const std::string line = "IPv6 is not available on this machine: cannot listen on " +
                                     dv_listen::address_label(address) + ":" +
                                     std::to_string(dv::tcp_port(config.ports[i]));
            cm_force_log(line.c_str());
        }
        errno = error;
        return fail_listener(sock, "Socket creation failure", i, address);
    }
    if (set_flag(sock, SOL_SOCKET, SO_REUSEADDR) != 0)
        return fail_listener(sock, "setsockopt failure (reuseaddr)", i, address);
    if (set_flag(sock, IPPROTO_TCP, TCP_NODELAY) != 0)
        return fail_listener(sock, "setsockopt failure (nodelay)", i, address);
    // "[::]:PORT" stands beside "PORT": the IPv6 socket takes IPv6 only.
    if (address.ss_family == AF_INET6 && set_flag(sock, IPPROTO_IPV6, IPV6_V6ONLY) != 0)
        return fail_listener(sock, "setsockopt failure (v6only)", i, address);
    if (bind(sock, reinterpret_cast<const sockaddr*>(&address), length_of(address)) != 0)
        return fail_listener(sock, "Bind failure", i, address);
    if (listen(sock, kBacklog) != 0) return fail_listener(sock, "Listen failure", i, address);
    // Several processes may wait on one socket: the one that loses the race
    // for a connection must get EAGAIN, not sleep in accept.
    const int flags = fcntl(sock, F_GETFL);
    if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0)
        return fail_listener(sock, "Non-blocking mode failure", i, address);
    sockets[i] = sock;
    return true;
}

// A reload hands the running server's socket for the same address and TCP
// port on.
bool take_inherited(int i) {
    const sockaddr_storage address = set_address(i);
    const int sock = dv_handover::take_socket(address, dv::tcp_port(config.ports[i]));
    if (sock < 0) return false;
    sockets[i] = sock;
    return true;
}

}  // namespace

int dv_server_check(void) {
    const int count = count_ports();
    if (count > DV_MAX_SOCKETS) {
        cm_log("Server", "Too many ports: %d, at most %d", count, DV_MAX_SOCKETS);
        return 1;
    }
    return 0;
}

int dv_server_init(void) {
    if (dv_server_check() != 0) return 1;
    const int count = count_ports();
    sockcount = count;
    for (int i = 0; i < count; ++i) {
        if (take_inherited(i)) continue;
        if (!open_listener(i)) return 1;
    }
    dv_handover::close_unused();
    return 0;
}

void dv_server_loop(void) { dv_process::run(); }

void close_socket(int sock) { (void)close(sock); }

namespace dv {

void close_listeners() {
    for (int i = 0; i < sockcount; ++i) close_socket(sockets[i]);
    sockcount = 0;
}

void replace_listeners(const int* fds, int count) {
    close_listeners();
    for (int i = 0; i < count; ++i) sockets[i] = fds[i];
    sockcount = count;
}

}  // namespace dv
