// The hand-over between a running server and the one a reload starts.
//
// The running server forks, marks the descriptors to pass as inherited
// (every other one is closed on exec) and executes its own binary with its
// own command line, from the directory it was started in. The variable
// DORV_HANDOVER names the passed descriptors: the answer channel, the shared
// count and each listening socket with its port. The new server answers on
// the channel (a socket pair of sequenced packets): 'F' and a reason, or
// its listening sockets ('S' packets: ports and descriptors), its ACME
// settings when a host asks by ACME ('A' packets, the report's text in
// pieces, the first with the table of challenge tokens), and 'R'.
// DORV_HANDOVER_NAME carries the process name: executed through
// /proc/self/exe the new server would otherwise be called "exe" in ps, top
// and pgrep.
#include "handover.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "acme_report.h"
#include "acme_tokens.h"
#include "cm_decimal.h"
#include "cm_log.h"
#include "conn_table.h"
#include "dv_config.h"
#include "server.h"
#include "signals.h"
#include "ticket_keys.h"

namespace dv_handover {

namespace {

constexpr const char* kVariable = "DORV_HANDOVER";
constexpr const char* kNameVariable = "DORV_HANDOVER_NAME";
constexpr const char* kTicketVariable = "DORV_HANDOVER_TICKETS";
constexpr const char* kTokenVariable = "DORV_HANDOVER_ACME";
constexpr const char* kSelf = "/proc/self/exe";
// The kernel's limit for a process name, with its NUL.
constexpr size_t kNameSize = 16;
constexpr uint16_t kPortMask16 = 0xFFFFu;
// Descriptors per packet, below the kernel's limit for one message.
constexpr size_t kFdsPerPacket = 200;
constexpr char kFailed = 'F';
constexpr char kSockets = 'S';
constexpr char kReady = 'R';
constexpr char kAcme = 'A';
// The bytes of report text per 'A' packet.
constexpr size_t kAcmePiece = 1024;

char** saved_argv = nullptr;
std::string start_directory;

// In a new server.
struct Inherited {
    uint16_t port;
    int fd;
};
std::vector<Inherited> inherited;
int channel_fd = -1;
int table_fd = -1;

// In the running server: the TCP port of each of sockets, and the sockets
// a new server is handing over.
std::vector<uint16_t> current_ports;
std::vector<Inherited> incoming;
std::string incoming_acme;
int incoming_tokens = -1;

void forget_incoming_acme() {
    incoming_acme.clear();
    if (incoming_tokens >= 0) close(std::exchange(incoming_tokens, -1));
}

bool is_socket(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

void clear_cloexec(int fd) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
}

// The TCP port that listening slot i is bound to.
uint16_t tcp_port_at(int i) { return dv::tcp_port(config.ports[i]); }

bool send_packet(char kind, const void* data, size_t size, const int* fds, size_t nfds) {
    std::vector<char> payload(1 + size);
    payload[0] = kind;
    if (size > 0) std::memcpy(payload.data() + 1, data, size);
    iovec iov{payload.data(), payload.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    std::vector<char> control(CMSG_SPACE(sizeof(int) * std::max<size_t>(nfds, 1)));
    if (nfds > 0) {
        msg.msg_control = control.data();
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * nfds);
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * nfds);
        std::memcpy(CMSG_DATA(c), fds, sizeof(int) * nfds);
    }
    ssize_t n;
    do {
        n = sendmsg(channel_fd, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(payload.size());
}

// "channel:table:port=fd,port=fd,..." as the running server wrote it. Not
// strict decimals (cm_decimal.h): the table's descriptor is -1 when the
// running server has no shared count.
bool parse(const std::string& text) {
    char* end = nullptr;
    const char* p = text.c_str();
    channel_fd = static_cast<int>(std::strtol(p, &end, 10));
    if (*end != ':') return false;
    table_fd = static_cast<int>(std::strtol(end + 1, &end, 10));
    if (*end != ':') return false;
    p = end + 1;
    while (*p != '\0') {
        const long port = std::strtol(p, &end, 10);
        if (*end != '=') return false;
        const long fd = std::strtol(end + 1, &end, 10);
        if (*end != ',' && *end != '\0') return false;
        if (port < 0 || port > kPortMask16 || fd < 0 || !is_socket(static_cast<int>(fd))) return false;
        inherited.push_back({static_cast<uint16_t>(port), static_cast<int>(fd)});
        p = *end == ',' ? end + 1 : end;
    }
    return is_socket(channel_fd);
}

}  // namespace

void remember_command_line(int, char** argv) {
    saved_argv = argv;
    char* here = getcwd(nullptr, 0);
    if (here != nullptr) start_directory = here;
    std::free(here);
}

namespace {

// Takes the process name the running server had, so that a reload keeps it.
void take_name() {
    const char* name = std::getenv(kNameVariable);
    if (name == nullptr) return;
    if (name[0] != '\0') prctl(PR_SET_NAME, name, 0, 0, 0);
    unsetenv(kNameVariable);
}

// Takes a shared mapping of the running server, named by the descriptor in
// variable; only with a hand-over of sockets. what names it in the log.
void take_mapping(const char* variable, bool handed_over, bool (*adopt)(int), const char* what) {
    const char* value = std::getenv(variable);
    if (value == nullptr) return;
    const cm_decimal fd = cm_read_decimal(value, INT_MAX);
    unsetenv(variable);
    if (!handed_over || !fd || !adopt(static_cast<int>(fd.value))) {
        cm_log("Server", "Ignoring a broken hand-over of the %s", what);
    }
}

// The TLS session ticket keys, so that the clients' tickets stay good.
void take_ticket_keys(bool handed_over) {
    take_mapping(kTicketVariable, handed_over, dv_tls::adopt_ticket_keys, "ticket keys");
}

// The table of ACME challenges, which the running server's keeper goes on
// writing.
void take_token_table(bool handed_over) {
    take_mapping(kTokenVariable, handed_over, dv_acme::adopt_token_table, "ACME challenges");
}

bool take_sockets() {
    const char* value = std::getenv(kVariable);
    if (value == nullptr) return false;
    const std::string text = value;
    unsetenv(kVariable);
    if (!parse(text)) {
        cm_log("Server", "Ignoring a broken hand-over: %s", text.c_str());
        inherited.clear();
        channel_fd = -1;
        table_fd = -1;
        return false;
    }
    return true;
}

}  // namespace

bool take_from_environment() {
    take_name();
    const bool handed_over = take_sockets();
    take_ticket_keys(handed_over);
    take_token_table(handed_over);
    return handed_over;
}

bool active() { return channel_fd >= 0; }

namespace {

// Whether the socket is bound to exactly this family, address and port.
bool bound_to(int fd, const sockaddr_storage& wanted) {
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return false;
    if (bound.ss_family != wanted.ss_family) return false;
    if (bound.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(bound);
        const auto& b = reinterpret_cast<const sockaddr_in&>(wanted);
        return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
    }
    if (bound.ss_family != AF_INET6) return false;
    const auto& a = reinterpret_cast<const sockaddr_in6&>(bound);
    const auto& b = reinterpret_cast<const sockaddr_in6&>(wanted);
    return a.sin6_port == b.sin6_port && std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0;
}

}  // namespace

int take_socket(const sockaddr_storage& address, uint16_t port) {
    for (Inherited& s : inherited) {
        if (s.fd >= 0 && s.port == port && bound_to(s.fd, address)) return std::exchange(s.fd, -1);
    }
    return -1;
}

void close_unused() {
    for (Inherited& s : inherited) {
        if (s.fd >= 0) close(std::exchange(s.fd, -1));
    }
}

void report_failure(const char* why) {
    if (!active()) return;
    const std::string text = why != nullptr && why[0] != '\0' ? why : "no reason given";
    send_packet(kFailed, text.data(), text.size(), nullptr, 0);
    close(std::exchange(channel_fd, -1));
}

bool report_ready() {
    if (!active()) return true;
    close_unused();
    const bool mapped = table_fd >= 0 && dv_conn::attach(table_fd);
    table_fd = -1;
    if (!mapped) {
        report_failure("the connection count was not handed over");
        return false;
    }
    bool sent = true;
    for (int first = 0; first < sockcount && sent; first += static_cast<int>(kFdsPerPacket)) {
        const int n = std::min(sockcount - first, static_cast<int>(kFdsPerPacket));
        std::vector<uint16_t> ports;
        for (int i = first; i < first + n; ++i) ports.push_back(tcp_port_at(i));
        sent = send_packet(kSockets, ports.data(), ports.size() * sizeof(uint16_t), &sockets[first],
                           static_cast<size_t>(n));
    }
    const std::string acme = dv_acme::report();
    const int tokens = dv_acme::token_table_fd();
    for (size_t at = 0; at < acme.size() && sent; at += kAcmePiece) {
        const size_t n = std::min(acme.size() - at, kAcmePiece);
        sent = send_packet(kAcme, acme.data() + at, n, &tokens, at == 0 && tokens >= 0 ? 1 : 0);
    }
    sent = sent && send_packet(kReady, nullptr, 0, nullptr, 0);
    close(std::exchange(channel_fd, -1));
    return sent;
}

pid_t spawn(int& channel) {
    if (saved_argv == nullptr) return -1;
    if (current_ports.size() != static_cast<size_t>(sockcount)) {
        current_ports.clear();
        for (int i = 0; i < sockcount; ++i) current_ports.push_back(tcp_port_at(i));
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    std::string value = std::to_string(pair[1]) + ":" + std::to_string(dv_conn::handover_fd()) + ":";
    for (int i = 0; i < sockcount; ++i) {
        if (i > 0) value += ",";
        value += std::to_string(current_ports[i]) + "=" + std::to_string(sockets[i]);
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        dv_signals::restore_mask();
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(1);
        close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        clear_cloexec(pair[1]);
        if (dv_conn::handover_fd() >= 0) clear_cloexec(dv_conn::handover_fd());
        if (const int keys = dv_tls::ticket_keys_fd(); keys >= 0) {
            clear_cloexec(keys);
            setenv(kTicketVariable, std::to_string(keys).c_str(), 1);
        }
        if (const int tokens = dv_acme::token_table_fd(); tokens >= 0) {
            clear_cloexec(tokens);
            setenv(kTokenVariable, std::to_string(tokens).c_str(), 1);
        }
        for (int i = 0; i < sockcount; ++i) clear_cloexec(sockets[i]);
        setenv(kVariable, value.c_str(), 1);
        std::array<char, kNameSize> name{};
        if (prctl(PR_GET_NAME, name.data(), 0, 0, 0) == 0) setenv(kNameVariable, name.data(), 1);
        if (!start_directory.empty() && chdir(start_directory.c_str()) != 0) _exit(1);
        execv(kSelf, saved_argv);
        _exit(127);
    }
    close(pair[1]);
    if (pid < 0) {
        close(pair[0]);
        return -1;
    }
    channel = pair[0];
    incoming.clear();
    forget_incoming_acme();
    return pid;
}

Answer read_answer(int channel, std::string& why) {
    for (;;) {
        char data[1 + std::max(kFdsPerPacket * sizeof(uint16_t), kAcmePiece) + 1024];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kFdsPerPacket)];
        iovec iov{data, sizeof data};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(channel, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Answer::pending;
        if (n <= 0) {
            for (const Inherited& s : incoming) close(s.fd);
            incoming.clear();
            forget_incoming_acme();
            why = "the new server ended without an answer";
            return Answer::failed;
        }
        std::vector<int> fds;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            const int* p = reinterpret_cast<const int*>(CMSG_DATA(c));
            fds.insert(fds.end(), p, p + count);
        }
        if (data[0] == kFailed) {
            for (int fd : fds) close(fd);
            for (const Inherited& s : incoming) close(s.fd);
            incoming.clear();
            forget_incoming_acme();
            why.assign(data + 1, static_cast<size_t>(n - 1));
            return Answer::failed;
        }
        if (data[0] == kReady) return Answer::ready;
        if (data[0] == kAcme) {
            incoming_acme.append(data + 1, static_cast<size_t>(n - 1));
            for (int fd : fds) {
                if (incoming_tokens < 0) incoming_tokens = fd;
                else close(fd);
            }
            continue;
        }
        if (data[0] == kSockets) {
            const size_t ports = static_cast<size_t>(n - 1) / sizeof(uint16_t);
            for (size_t i = 0; i < fds.size(); ++i) {
                uint16_t port = 0;
                if (i < ports) std::memcpy(&port, data + 1 + i * sizeof port, sizeof port);
                incoming.push_back({port, fds[i]});
            }
        }
    }
}

void take_new_sockets() {
    const int count = static_cast<int>(std::min<size_t>(incoming.size(), DV_MAX_SOCKETS));
    std::vector<int> fds;
    current_ports.clear();
    for (int i = 0; i < count; ++i) {
        fds.push_back(incoming[i].fd);
        current_ports.push_back(incoming[i].port);
    }
    dv::replace_listeners(fds.data(), count);
    for (size_t i = count; i < incoming.size(); ++i) close(incoming[i].fd);
    incoming.clear();
}

bool take_acme_report() {
    if (incoming_tokens >= 0 && !dv_acme::have_token_table() && dv_acme::adopt_token_table(incoming_tokens)) {
        incoming_tokens = -1;
    }
    const bool changed = dv_acme::take_report(incoming_acme);
    forget_incoming_acme();
    return changed;
}

}  // namespace dv_handover
