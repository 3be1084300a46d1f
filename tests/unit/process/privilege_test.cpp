// The connection process's step before its first read, run as root in a
// child process of its own (the change of user cannot be undone): the ids,
// the capability sets and no_new_privs afterwards, and a later request of
// the same process bound to the first one's host. Needs root and the users
// daemon and nobody; skipped otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "config_test_support.h"
#include "connection.h"
#include "dv_config.h"
#include "host_users.h"
#include "privilege.h"
#include "tcp_pair.h"

namespace {

struct ids {
    uid_t uid;
    gid_t gid;
};

// A connection on the loopback whose client has sent `head`; the server
// end is the caller's to close.
struct loopback_request {
    tcp_pair tcp;
    int client = -1, server = -1;
    explicit loopback_request(const std::string& head) {
        if (tcp.server < 0) _exit(90);
        client = tcp.client;
        server = std::exchange(tcp.server, -1);
        if (send(client, head.data(), head.size(), 0) != static_cast<ssize_t>(head.size())) _exit(92);
    }
};

bool no_capability_in_any_set() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    for (const auto& d : data)
        if (d.effective != 0 || d.permitted != 0 || d.inheritable != 0) return false;
    for (int cap = 0; cap <= CAP_LAST_CAP; ++cap) {
        if (prctl(PR_CAPBSET_READ, cap, 0, 0, 0) == 1) return false;
        if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, cap, 0, 0) == 1) return false;
    }
    return true;
}

// In the child: the first request takes a.test's user; a later one is bound
// to it.
[[noreturn]] void take_and_check(const ids& a_) {
    loopback_request first("GET / HTTP/1.1\r\nHost: a.test\r\n\r\n");
    dv::connection conn(first.server, {80, false}, {5000, 30000});
    const dv::taken_identity taken = dv::take_host_identity(conn);
    if (taken.result != dv::taken_identity::state::switched) _exit(1);
    if (taken.entry != &config.vhosts[0] || taken.chosen.host != "a.test") _exit(2);
    uid_t r = 0, e = 0, s = 0;
    gid_t rg = 0, eg = 0, sg = 0;
    if (getresuid(&r, &e, &s) != 0 || r != a_.uid || e != a_.uid || s != a_.uid) _exit(3);
    if (getresgid(&rg, &eg, &sg) != 0 || rg != a_.gid || eg != a_.gid || sg != a_.gid) _exit(4);
    if (getgroups(0, nullptr) != 0) _exit(5);
    if (!no_capability_in_any_set()) _exit(6);
    if (prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1) _exit(7);
    if (setuid(0) == 0) _exit(8);
    // The bytes are still all there for the parser.
    char buf[64];
    if (recv(first.server, buf, sizeof buf, MSG_DONTWAIT) != 32) _exit(9);
    // A later request naming b.test gets a.test's entry: the
    // handler refuses it.
    loopback_request second("GET / HTTP/1.1\r\nHost: b.test\r\n\r\n");
    dv::connection later(second.server, {80, false}, {5000, 30000});
    const dv::taken_identity again = dv::take_host_identity(later);
    if (again.result != dv::taken_identity::state::switched || again.entry != &config.vhosts[0]) _exit(10);
    _exit(0);
}

// In the child: root without CAP_SETUID cannot take b.test's user.
[[noreturn]] void fail_to_take() {
    // Root without CAP_SETUID: the change of user fails.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) _exit(20);
    data[0].effective &= ~(1u << CAP_SETUID);
    data[0].permitted &= ~(1u << CAP_SETUID);
    if (syscall(SYS_capset, &header, data) != 0) _exit(21);
    loopback_request request("GET / HTTP/1.1\r\nHost: b.test\r\n\r\n");
    dv::connection conn(request.server, {80, false}, {5000, 30000});
    const dv::taken_identity taken = dv::take_host_identity(conn);
    if (taken.result != dv::taken_identity::state::failed || taken.entry != &config.vhosts[1]) _exit(22);
    if (geteuid() != 0) _exit(23);
    char buf[64];
    if (recv(request.server, buf, sizeof buf, MSG_DONTWAIT) != 32) _exit(24);
    _exit(0);
}

// In the child: root that keeps two capabilities has those two in its
// permitted, effective and bounding sets, no other, and none to gain; it
// still owns root's files, cannot read another's, and can still become
// another user with every set empty.
[[noreturn]] void keep_two(const ids& a_, const std::string& others_file) {
    if (dv::keep_only_capabilities({CAP_SETUID, CAP_SETGID}) != nullptr) _exit(30);
    const std::uint32_t two = (1u << CAP_SETUID) | (1u << CAP_SETGID);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) _exit(31);
    if (data[0].permitted != two || data[0].effective != two || data[0].inheritable != 0) _exit(32);
    if (data[1].permitted != 0 || data[1].effective != 0) _exit(33);
    for (int cap = 0; cap <= CAP_LAST_CAP; ++cap) {
        const bool kept = cap == CAP_SETUID || cap == CAP_SETGID;
        if (prctl(PR_CAPBSET_READ, cap, 0, 0, 0) != (kept ? 1 : 0)) _exit(34);
    }
    if (prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1) _exit(35);
    if (geteuid() != 0) _exit(36);
    // CAP_DAC_OVERRIDE is gone: a file of another user's, mode 0600, is
    // not to be read.
    if (open(others_file.c_str(), O_RDONLY) >= 0 || errno != EACCES) _exit(37);
    if (dv::drop_to(a_.uid, a_.gid) != nullptr) _exit(38);
    _exit(0);
}

class Privilege : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: there must be privileges to give up";
        const passwd* pw = getpwnam("daemon");
        if (pw == nullptr) GTEST_SKIP() << "needs the user daemon";
        a_ = {pw->pw_uid, pw->pw_gid};
        pw = getpwnam("nobody");
        if (pw == nullptr) GTEST_SKIP() << "needs the user nobody";
        b_ = {pw->pw_uid, pw->pw_gid};
        dv_config_init();
        ASSERT_EQ(dv_config_read(dir_.write("main.conf", "BeginVirtualHost a.test\nEndVirtualHost\n"
                                                         "BeginVirtualHost b.test\nEndVirtualHost\n")
                                     .c_str()),
                  0);
        ASSERT_TRUE(dv::set_host_user(&config.vhosts[0], a_.uid, a_.gid, "daemon"));
        ASSERT_TRUE(dv::set_host_user(&config.vhosts[1], b_.uid, b_.gid, "nobody"));
    }
    void TearDown() override { dv_config_init(); }

    dorv_test::TempDir dir_;
    dorv_test::LogCapture log_;
    ids a_{}, b_{};
};

TEST_F(Privilege, TheHostsUserIsTakenForGoodWithNoCapabilityAndBindsLaterRequests) {
    EXPECT_EXIT(take_and_check(a_), ::testing::ExitedWithCode(0), "");
}

TEST_F(Privilege, RootKeepsOnlyTheCapabilitiesItNamesAndCanStillLeaveForAUser) {
    const std::string others = dir_.write("others.key", "secret\n");
    ASSERT_EQ(::chown(others.c_str(), a_.uid, a_.gid), 0);
    ASSERT_EQ(::chmod(others.c_str(), 0600), 0);
    EXPECT_EXIT(keep_two(a_, others), ::testing::ExitedWithCode(0), "");
}

TEST_F(Privilege, AUserThatCannotBeTakenFailsWithoutAByteRead) {
    EXPECT_EXIT(fail_to_take(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
