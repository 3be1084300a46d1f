// The read hook of the test build dorv_read_audit: before every read from a
// client's socket, one line in the file that DORV_READ_AUDIT names, with who
// the process is at that moment:
//
//     read pid 4242 uid 1 euid 1 suid 1 cap_eff 0000000000000000 cap_prm 0000000000000000
//
// The first word says what the read does with the bytes: "peek" (looked at,
// left in the socket), "discard" (dropped in the kernel) or "read". The file
// is opened once, when the server starts as whoever starts it, so that
// connection processes reach it after their change of user and of root.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "read_audit.h"

namespace {

int audit_fd = -1;

__attribute__((constructor)) void open_audit_file() {
    const char* path = std::getenv("DORV_READ_AUDIT");
    if (path != nullptr) audit_fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

}  // namespace

void dv::read_audit(int, int flags) {
    if (audit_fd < 0) return;
    uid_t ruid = 0, euid = 0, suid = 0;
    getresuid(&ruid, &euid, &suid);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) data[0].effective = data[1].effective = ~0u;
    const unsigned long long eff = (static_cast<unsigned long long>(data[1].effective) << 32) | data[0].effective;
    const unsigned long long prm = (static_cast<unsigned long long>(data[1].permitted) << 32) | data[0].permitted;
    const char* kind = (flags & MSG_PEEK) != 0 ? "peek" : (flags & MSG_TRUNC) != 0 ? "discard" : "read";
    char line[200];
    const int n = std::snprintf(line, sizeof line, "%s pid %d uid %d euid %d suid %d cap_eff %016llx cap_prm %016llx\n",
                                kind, static_cast<int>(getpid()), static_cast<int>(ruid), static_cast<int>(euid),
                                static_cast<int>(suid), eff, prm);
    if (n > 0) (void)write(audit_fd, line, static_cast<size_t>(n));
}
