// The shared count of connection processes: the two caps, reservations that
// a failed fork gives back, the sweep of records whose process is gone or
// stopped too long, and a holder of the lock that dies in it.
#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <vector>

#include "conn_table.h"
#include "idle_board.h"
#include "net_address.h"

namespace {

using dv_conn::Admission;

dv_conn::client_key address(const char* text, int ipv6_prefix = 64) {
    sockaddr_storage a{};
    EXPECT_TRUE(dv::parse_address(text, a)) << text;
    return dv_conn::key_of(a, ipv6_prefix);
}

class ConnTable : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dv_conn::create()); }
    void TearDown() override { dv_conn::detach(); }
};

TEST(ConnTableKey, AnIPv6ClientIsCountedByItsPrefix) {
    // Two addresses of one /64 are one client; another /64 is another.
    EXPECT_EQ(address("2001:db8:0:1::1"), address("2001:db8:0:1:ffff::2"));
    EXPECT_NE(address("2001:db8:0:1::1"), address("2001:db8:0:2::1"));
    EXPECT_NE(address("2001:db8:0:1::1", 128), address("2001:db8:0:1::2", 128));
    EXPECT_EQ(address("2001:db8:0:1::1", 48), address("2001:db8:0:ffff::1", 48));
    EXPECT_NE(address("2001:db8:0:1::1", 48), address("2001:db8:1:1::1", 48));
    EXPECT_EQ(address("2001:db8::1", 0), address("fe80::1", 0));
    EXPECT_EQ(address("2001:db8:0:1:8000::", 65), address("2001:db8:0:1:ffff::", 65));
    EXPECT_NE(address("2001:db8:0:1:8000::", 65), address("2001:db8:0:1:7fff::", 65));
    // An IPv4 client is its whole address, also when it comes IPv4-mapped,
    // whatever the IPv6 prefix, and never an IPv6 client.
    EXPECT_EQ(address("::ffff:10.0.0.1", 0), address("10.0.0.1", 0));
    EXPECT_NE(address("10.0.0.1", 0), address("10.0.0.2", 0));
    EXPECT_NE(address("::a00:1", 128), address("10.0.0.1"));
}

TEST_F(ConnTable, EachCapRefusesItsNextPlace) {
    const dv_conn::client_key a = address("127.0.0.1"), b = address("127.0.0.2");
    for (pid_t pid = 1001; pid <= 1002; ++pid) {
        ASSERT_EQ(dv_conn::admit(a, 3, 2), Admission::admitted);
        dv_conn::commit(pid);
    }
    EXPECT_EQ(dv_conn::admit(a, 3, 2), Admission::over_client);
    ASSERT_EQ(dv_conn::admit(b, 3, 2), Admission::admitted);
    dv_conn::commit(1003);
    EXPECT_EQ(dv_conn::admit(address("127.0.0.3"), 3, 2), Admission::over_total);
    EXPECT_EQ(dv_conn::total(), 3);
    EXPECT_EQ(dv_conn::from_client(a), 2);

    dv_conn::release(1001);
    EXPECT_EQ(dv_conn::from_client(a), 1);
    EXPECT_EQ(dv_conn::admit(a, 3, 2), Admission::admitted);
    dv_conn::cancel();  // the fork failed
    EXPECT_EQ(dv_conn::total(), 2);
    // No cap at all: nothing is counted.
    EXPECT_EQ(dv_conn::admit(a, 0, 0), Admission::uncounted);
    EXPECT_EQ(dv_conn::total(), 2);
}

// At a cap, a process that has sent its connection's last response gives
// its place to the next connection; until then it counts.
TEST_F(ConnTable, AProcessPastItsLastResponseGivesWayAtACap) {
    ASSERT_TRUE(dv_idle::create());
    const dv_conn::client_key a = address("127.0.0.1");
    for (pid_t pid = 2001; pid <= 2002; ++pid) {
        ASSERT_EQ(dv_conn::admit(a, 0, 2), Admission::admitted);
        dv_conn::commit(pid);
    }
    EXPECT_EQ(dv_conn::admit(a, 0, 2), Admission::over_client);
    dv_idle::set_finishing(2001);
    ASSERT_EQ(dv_conn::admit(a, 0, 2), Admission::admitted);
    dv_conn::commit(2003);
    EXPECT_EQ(dv_conn::admit(a, 0, 2), Admission::over_client);
    EXPECT_EQ(dv_conn::admit(a, 2, 0), Admission::over_total);
    dv_idle::set_finishing(2002);
    EXPECT_EQ(dv_conn::admit(a, 2, 0), Admission::admitted);
    dv_conn::cancel();
    dv_idle::destroy();
}

// At a cap, the longest-idle process under it is claimed to make room, once;
// a busy one never is, and neither is another client's at its own cap.
TEST_F(ConnTable, AtACapTheLongestIdleProcessUnderItMakesRoom) {
    ASSERT_TRUE(dv_idle::create());
    const dv_conn::client_key a = address("127.0.0.1"), b = address("127.0.0.2");
    const pid_t pids[] = {3001, 3002, 3003};
    const dv_conn::client_key from[] = {b, a, a};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(dv_conn::admit(from[i], 9, 2), Admission::admitted);
        dv_conn::commit(pids[i]);
    }
    dv_idle::set_idle(3001);
    dv_idle::set_idle(3003);
    pid_t yielding = -1;
    // Over the per-client cap: only a's own idle process may make room.
    EXPECT_EQ(dv_conn::admit_in_place_of_idle(a, 9, 2, yielding), Admission::admitted);
    EXPECT_EQ(yielding, 3003);
    dv_conn::commit(3004);
    EXPECT_EQ(dv_conn::admit_in_place_of_idle(a, 9, 2, yielding), Admission::over_client);
    EXPECT_EQ(yielding, 0);
    // Over the total cap: any client's.
    EXPECT_EQ(dv_conn::admit_in_place_of_idle(address("127.0.0.3"), 4, 0, yielding), Admission::admitted);
    EXPECT_EQ(yielding, 3001);
    dv_conn::cancel();
    EXPECT_EQ(dv_conn::admit_in_place_of_idle(address("127.0.0.3"), 4, 0, yielding), Admission::over_total);
    dv_idle::destroy();
}

TEST_F(ConnTable, RecordsOfProcessesThatEndedUnseenAndReservationsOfAnEndedListenerAreSwept) {
    const dv_conn::client_key a = address("127.0.0.1");
    // Another listening process counts two connection processes: one that
    // still runs (this test process stands for it) and one that is gone.
    pid_t gone = fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        dv_conn::renew_self();
        if (dv_conn::admit(a, 10, 10) == Admission::admitted) dv_conn::commit(getppid());
        if (dv_conn::admit(a, 10, 10) == Admission::admitted) dv_conn::commit(gone);
        dv_conn::admit(a, 10, 10);  // reserved, and its fork never happened
        _exit(0);
    }
    int status = 0;
    waitpid(other, &status, 0);
    ASSERT_EQ(dv_conn::total(), 3);

    // The one that is gone and the reservation go; the one that runs stays.
    EXPECT_EQ(dv_conn::sweep(0), 2);
    EXPECT_EQ(dv_conn::total(), 1);
    dv_conn::release(getpid());
    EXPECT_EQ(dv_conn::total(), 0);
}

TEST_F(ConnTable, AProcessStoppedSinceTheLimitIsKilledAndOneThatRunsAgainIsNot) {
    const dv_conn::client_key a = address("127.0.0.1");
    std::vector<pid_t> children;
    for (int i = 0; i < 2; ++i) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            pause();
            _exit(0);
        }
        ASSERT_EQ(dv_conn::admit(a, 10, 10), Admission::admitted);
        dv_conn::commit(child);
        children.push_back(child);
    }
    dv_conn::mark_stopped(children[0], true, 100);
    dv_conn::mark_stopped(children[1], true, 100);
    dv_conn::mark_stopped(children[1], false, 105);
    EXPECT_EQ(dv_conn::sweep(99), 0);  // not stopped for long enough: nothing happens
    EXPECT_EQ(dv_conn::sweep(100), 0);
    int status = 0;
    ASSERT_EQ(waitpid(children[0], &status, 0), children[0]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(waitpid(children[1], &status, WNOHANG), 0) << "a process that runs again was killed";
    dv_conn::release(children[0]);
    EXPECT_EQ(dv_conn::total(), 1);
    kill(children[1], SIGKILL);
    waitpid(children[1], nullptr, 0);
}

TEST_F(ConnTable, AHolderThatDiesInTheLockIsTakenOverAtOnceEvenAsAZombie) {
    const dv_conn::client_key a = address("127.0.0.1");
    for (const bool reaped : {false, true}) {
        const pid_t holder = fork();
        ASSERT_GE(holder, 0);
        if (holder == 0) {
            dv_conn::hold_lock_for_test();
            _exit(0);  // ends in the lock
        }
        // Let it end; as a zombie (not yet reaped) it still exists.
        siginfo_t info{};
        ASSERT_EQ(waitid(P_PID, static_cast<id_t>(holder), &info, WEXITED | (reaped ? 0 : WNOWAIT)), 0);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(dv_conn::admit(a, 10, 10), Admission::admitted) << (reaped ? "reaped" : "zombie");
        dv_conn::cancel();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        if (!reaped) {
            EXPECT_EQ(waitpid(holder, nullptr, WNOHANG), -1) << "the zombie was not reaped";
        }
    }
}

}  // namespace
