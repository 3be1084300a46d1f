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

// Slot i's address: any interface, the slot's TCP port.
const sockaddr_in& set_address(int i) {
    sockaddr_in& address = addresses[i];
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(dv::tcp_port(config.ports[i]));
    return address;
}

// "Bind failure on port 80: Permission denied (EACCES)": the port and the
// reason, for the operator who has to free the port or pick another.
void log_bind_failure(int i, int error) {
    const char* name = strerrorname_np(error);
    const std::string reason =
        std::string(std::strerror(error)) + " (" + (name != nullptr ? name : std::to_string(error)) + ")";
    cm_log("Server", "Bind failure on port %d: %s", static_cast<int>(dv::tcp_port(config.ports[i])), reason.c_str());
}

// Opens, binds and listens on slot i; false after logging why.
bool open_listener(int i) {
    const int sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (sock < 0) {
        cm_log("Server", "Socket creation failure");
        return false;
    }
    if (set_flag(sock, SOL_SOCKET, SO_REUSEADDR) != 0) {
        close_socket(sock);
        cm_log("Server", "setsockopt failure (reuseaddr)");
        return false;
    }
    if (set_flag(sock, IPPROTO_TCP, TCP_NODELAY) != 0) {
        close_socket(sock);
        cm_log("Server", "setsockopt failure (nodelay)");
        return false;
    }
    const sockaddr_in& address = set_address(i);
    if (bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        close_socket(sock);
        log_bind_failure(i, error);
        return false;
    }
    if (listen(sock, kBacklog) != 0) {
        close_socket(sock);
        cm_log("Server", "Listen failure");
        return false;
    }
    // Several processes may wait on one socket: the one that loses the race
    // for a connection must get EAGAIN, not sleep in accept.
    const int flags = fcntl(sock, F_GETFL);
    if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0) {
        close_socket(sock);
        cm_log("Server", "Listen failure");
        return false;
    }
    sockets[i] = sock;
    return true;
}

// A reload hands the running server's socket for the same TCP port on.
bool take_inherited(int i) {
    const int sock = dv_handover::take_socket(dv::tcp_port(config.ports[i]));
    if (sock < 0) return false;
    set_address(i);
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
