// The test build dorv_read_audit: the server with its own recv, recvfrom,
// recvmsg and read, which the whole binary (and every module it loads)
// calls instead of the C library's. Before each read from a TCP socket they
// write one line to the file that DORV_READ_AUDIT names, with who the
// process is at that moment:
//
//     read pid 4242 uid 1 euid 1 suid 1 cap_eff 0000000000000000 cap_prm 0000000000000000
//
// The first word says what the read does with the bytes: "peek" (looked at,
// left in the socket), "discard" (MSG_TRUNC: dropped in the kernel, none
// copied) or "read". The file is opened once, when the server starts, so
// that connection processes reach it after their change of user and root.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

int audit_fd = -1;

__attribute__((constructor)) void open_audit_file() {
    const char* path = std::getenv("DORV_READ_AUDIT");
    if (path != nullptr) audit_fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

bool is_tcp_socket(int fd) {
    int type = 0;
    socklen_t len = sizeof type;
    sockaddr_storage addr{};
    socklen_t addr_len = sizeof addr;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM &&
           getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addr_len) == 0 &&
           (addr.ss_family == AF_INET || addr.ss_family == AF_INET6);
}

void record(int fd, int flags) {
    if (audit_fd < 0) return;
    const int saved = errno;
    if (is_tcp_socket(fd)) {
        uid_t ruid = 0, euid = 0, suid = 0;
        getresuid(&ruid, &euid, &suid);
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (syscall(SYS_capget, &header, data) != 0) data[0].effective = data[0].permitted = ~0u;
        const auto eff = (static_cast<unsigned long long>(data[1].effective) << 32) | data[0].effective;
        const auto prm = (static_cast<unsigned long long>(data[1].permitted) << 32) | data[0].permitted;
        const char* kind = (flags & MSG_PEEK) != 0 ? "peek" : (flags & MSG_TRUNC) != 0 ? "discard" : "read";
        char line[200];
        const int n = std::snprintf(line, sizeof line, "%s pid %d uid %d euid %d suid %d cap_eff %016llx cap_prm %016llx\n",
                                    kind, static_cast<int>(getpid()), static_cast<int>(ruid), static_cast<int>(euid),
                                    static_cast<int>(suid), eff, prm);
        if (n > 0) (void)syscall(SYS_write, audit_fd, line, static_cast<size_t>(n));
    }
    errno = saved;
}

}  // namespace

extern "C" ssize_t recv(int fd, void* buf, size_t len, int flags) {
    record(fd, flags);
    return syscall(SYS_recvfrom, fd, buf, len, flags, nullptr, nullptr);
}

extern "C" ssize_t recvfrom(int fd, void* buf, size_t len, int flags, sockaddr* from, socklen_t* from_len) {
    record(fd, flags);
    return syscall(SYS_recvfrom, fd, buf, len, flags, from, from_len);
}

extern "C" ssize_t recvmsg(int fd, msghdr* msg, int flags) {
    record(fd, flags);
    return syscall(SYS_recvmsg, fd, msg, flags);
}

extern "C" ssize_t read(int fd, void* buf, size_t len) {
    record(fd, 0);
    return syscall(SYS_read, fd, buf, len);
}
