// The listening sockets and the connection loop: poll, accept one, fork.
// The listening process does nothing else, so that it stays small and cheap
// to duplicate.
#include "server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "cm_log.h"
#include "dv_config.h"
#include "handler.h"
#include "startup.h"

int sockets[DV_MAX_SOCKETS];
struct sockaddr_in addresses[DV_MAX_SOCKETS];
int sockcount;

namespace {

constexpr int kBacklog = 128;
constexpr int kPollTimeoutMs = 1000;
constexpr uint64_t kSslFlag = uint64_t{1} << 32;
constexpr uint64_t kPortMask = 0xFFFFFFFFu;
// When accept runs out of descriptors or memory the pending connection stays
// ready; waiting a little keeps the loop from spinning on it.
constexpr long kAcceptBackoffNs = 50L * 1000 * 1000;

int count_ports() {
    int count = 0;
    while (count < DV_MAX_PORTS + 1 && config.ports[count] != DV_PORT_EMPTY) ++count;
    return count;
}

int set_flag(int sock, int level, int option) {
    const int on = 1;
    return setsockopt(sock, level, option, &on, sizeof on);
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
    sockaddr_in& address = addresses[i];
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(config.ports[i] & 0xFFFFu));
    if (bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close_socket(sock);
        cm_log("Server", "Bind failure");
        return false;
    }
    if (listen(sock, kBacklog) != 0) {
        close_socket(sock);
        cm_log("Server", "Listen failure");
        return false;
    }
    sockets[i] = sock;
    return true;
}

bool out_of_resources(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

void back_off() {
    timespec pause{0, kAcceptBackoffNs};
    nanosleep(&pause, nullptr);
}

[[noreturn]] void serve_in_child(int conn, uint64_t slot, const sockaddr_in& client) {
    for (int j = 0; j < sockcount; ++j) close_socket(sockets[j]);
    const bool ssl = (slot & kSslFlag) != 0;
    const int port = static_cast<int>(static_cast<uint32_t>(slot & kPortMask));
    dv_server_pass(conn, ssl, port, client);
    _exit(0);
}

// Accepts one connection on listener i and hands it to a new process.
// Returns false when the system ran out of descriptors or memory.
bool accept_one(int i) {
    sockaddr_in client{};
    socklen_t length = sizeof client;
    const int conn = accept(sockets[i], reinterpret_cast<sockaddr*>(&client), &length);
    if (conn < 0) return !out_of_resources(errno);
    cm_log("Server", "New connection accepted");
    // The child would write out again whatever the stream still buffers.
    cm_flush_log();
    const pid_t pid = fork();
    if (pid == 0) serve_in_child(conn, config.ports[i], client);
    close_socket(conn);
    return true;
}

}  // namespace

int dv_server_init(void) {
    const int count = count_ports();
    if (count > DV_MAX_SOCKETS) {
        cm_log("Server", "Too many ports: %d, at most %d", count, DV_MAX_SOCKETS);
        return 1;
    }
    sockcount = count;
    for (int i = 0; i < count; ++i) {
        if (!open_listener(i)) return 1;
    }
    return 0;
}

void dv_server_loop(void) {
    // Built once; poll only writes the returned events.
    std::array<pollfd, DV_MAX_SOCKETS> pollfds{};
    for (int i = 0; i < sockcount; ++i) {
        pollfds[i].fd = sockets[i];
        pollfds[i].events = POLLIN | POLLPRI;
    }
    while (running) {
        const int ready = poll(pollfds.data(), static_cast<nfds_t>(sockcount), kPollTimeoutMs);
        if (ready == -1) {
            cm_log("Server", "Select failure: %s", std::strerror(errno));
            break;
        }
        if (ready == 0) continue;
        bool exhausted = false;
        for (int i = 0; i < sockcount; ++i) {
            if ((pollfds[i].revents & POLLIN) == 0) continue;
            if (!accept_one(i)) exhausted = true;
        }
        if (exhausted) back_off();
    }
}

void close_socket(int sock) {
    (void)close(sock);
}
