// Connections of both families, and a network namespace of the test's own.
#include "address_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace dorv::e2e {

namespace {

// A numeric address with a port; false when the text is not one.
bool to_address(const std::string& text, int port, sockaddr_storage& out, socklen_t& length) {
    out = {};
    if (text.find(':') != std::string::npos) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(out);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof v6;
        return inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1;
    }
    auto& v4 = reinterpret_cast<sockaddr_in&>(out);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof v4;
    return inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1;
}

}  // namespace

Fd connect_to(const std::string& address, int port, const std::string& source) {
    sockaddr_storage to{};
    socklen_t to_length = 0;
    if (!to_address(address, port, to, to_length)) return Fd{};
    Fd s(::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s) return s;
    if (!source.empty()) {
        sockaddr_storage from{};
        socklen_t from_length = 0;
        if (!to_address(source, 0, from, from_length) ||
            ::bind(s.get(), reinterpret_cast<sockaddr*>(&from), from_length) != 0)
            return Fd{};
    }
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&to), to_length) != 0) return Fd{};
    return s;
}

RawReply fetch_at(const std::string& address, int port, std::string_view request, const std::string& source) {
    const Fd s = connect_to(address, port, source);
    if (!s || !send_all(s, request)) return {};
    return read_until_close(s);
}

bool has_ipv6_loopback() {
    Fd s(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    return s && ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

std::string enter_own_network(const std::vector<std::string>& addresses) {
    if (::unshare(CLONE_NEWNET) != 0) return std::string("cannot make a network namespace: ") + std::strerror(errno);
    std::string ip;
    for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (::access(candidate, X_OK) == 0) {
            ip = candidate;
            break;
        }
    }
    if (ip.empty()) return "the ip command is not installed (Debian package iproute2)";
    ProcessResult up = run_process(ip, {"ip", "link", "set", "lo", "up"});
    if (up.exit_status != 0) return "ip link set lo up failed: " + up.err;
    for (const std::string& a : addresses) {
        const bool v6 = a.find(':') != std::string::npos;
        ProcessResult r = run_process(ip, {"ip", v6 ? "-6" : "-4", "addr", "add", a, "dev", "lo"});
        if (r.exit_status != 0) return "ip addr add " + a + " failed: " + r.err;
    }
    // New IPv6 addresses are usable at once only without duplicate address
    // detection, which a loopback device does not do.
    return "";
}

}  // namespace dorv::e2e
