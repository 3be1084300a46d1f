// The shared count of connection processes: the two caps, reservations that
// a failed fork gives back, a connection process giving its place back, and
// the records of a process that ended passing to the one that takes over.
#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "conn_table.h"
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

TEST_F(ConnTable, RecordsOfAnEndedProcessPassToTheOneThatTakesOver) {
    const dv_conn::client_key a = address("127.0.0.1");
    // Another process counts two connection processes: one that still
    // runs (this test process stands for it) and one that is gone.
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

    // The reservation goes; both records are this process's to watch.
    dv_conn::adopt(other);
    EXPECT_EQ(dv_conn::total(), 2);
    // The one that is gone is swept away; the one that runs stays.
    EXPECT_EQ(dv_conn::sweep(), 1);
    EXPECT_EQ(dv_conn::total(), 1);
    dv_conn::release(getpid());
    EXPECT_EQ(dv_conn::total(), 0);
}

TEST_F(ConnTable, AConnectionProcessGivesItsPlaceBackEvenBeforeItWasCommitted) {
    const dv_conn::client_key a = address("127.0.0.1");
    for (const bool committed : {true, false}) {
        ASSERT_EQ(dv_conn::admit(a, 10, 10), Admission::admitted);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            char go;
            if (read(ready[0], &go, 1) != 1) _exit(1);
            dv_conn::release_self();
            _exit(0);
        }
        if (committed) dv_conn::commit(child);
        ASSERT_EQ(write(ready[1], "g", 1), 1);
        waitpid(child, nullptr, 0);
        if (!committed) dv_conn::commit(child);  // too late: nothing is left to commit
        EXPECT_EQ(dv_conn::total(), 0) << (committed ? "committed" : "not yet committed");
        close(ready[0]);
        close(ready[1]);
    }
}

}  // namespace
