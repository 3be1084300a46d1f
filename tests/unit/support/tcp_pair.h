// A connected pair of TCP sockets on the loopback, for what a socket pair
// cannot carry (urgent data, the TCP receive queue's low-water mark).
#ifndef DORV_TEST_TCP_PAIR_H
#define DORV_TEST_TCP_PAIR_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// Both ends are -1 when the pair could not be made.
struct tcp_pair {
    int client = -1, server = -1;
    tcp_pair() {
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            if (listener >= 0) close(listener);
            return;
        }
        client = socket(AF_INET, SOCK_STREAM, 0);
        if (client >= 0 && connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            server = accept(listener, nullptr, nullptr);
        close(listener);
    }
    tcp_pair(const tcp_pair&) = delete;
    tcp_pair& operator=(const tcp_pair&) = delete;
    ~tcp_pair() {
        if (client >= 0) close(client);
        if (server >= 0) close(server);
    }
};

#endif
