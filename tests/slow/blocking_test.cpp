// Nothing holds a connection process for ever: a client that stops reading
// a large response is dropped after the send time-out, and a client that
// dribbles its request is cut off at the total receive deadline.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "dorv_harness.h"
#include "hostile_support.h"

namespace dorv::e2e::hostile {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The server's limits, and how much later than them the process must be gone.
constexpr auto kSendTimeout = 30s;
constexpr auto kRequestDeadline = 30s;
constexpr auto kSlack = 15s;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

TEST(Blocking, AClientThatStopsReadingIsDroppedAfterTheSendTimeOut) {
    TempDir dir;
    dir.make_sized("www/huge.bin", 256ll << 20);
    DorvServer server(dir);
    ASSERT_TRUE(server.start(hostile_site(dir), {}, false));

    Fd sock = connect_loopback(server.port());
    ASSERT_TRUE(sock);
    const int small = 4096;
    ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(send_all(sock, "GET /huge.bin HTTP/1.0\r\n\r\n"));
    const auto start = Clock::now();
    // Read nothing; the connection process must give up on its own.
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(children_of(server.pid()).size(), 1u) << "the request has no process";
    const auto left = wait_for_children(server.pid(), 0, kSendTimeout + kSlack);
    const double gone_after = seconds_since(start);
    RecordProperty("dropped_after_s", std::to_string(gone_after));
    EXPECT_TRUE(left.empty()) << "still sending after " << gone_after << " s";
    EXPECT_GT(gone_after, 5.0) << "dropped before any send time-out could apply";
    EXPECT_EQ(get(server.port(), "/a.txt").body, "alpha\n");
}

TEST(Blocking, ADribblingClientIsCutOffAtTheRequestDeadline) {
    TempDir dir;
    DorvServer server(dir);
    ASSERT_TRUE(server.start(hostile_site(dir), {}, false));

    Fd sock = connect_loopback(server.port());
    ASSERT_TRUE(sock);
    const std::string request = "GET /a.txt HTTP/1.0\r\nX-Slow: " + std::string(64, 'd');
    // One byte every 4 s: each wait stays under the 5 s silence limit.
    const Trickled t = trickle_until_closed(sock, request, 4s, 60s);
    const double cut_after = t.seconds;
    RecordProperty("cut_off_after_s", std::to_string(cut_after));
    EXPECT_TRUE(t.closed);
    EXPECT_EQ(t.reply, "") << "a timed-out request gets no answer";
    EXPECT_GT(cut_after, std::chrono::duration<double>(kRequestDeadline).count() - 2);
    EXPECT_LT(cut_after, std::chrono::duration<double>(kRequestDeadline + kSlack).count());
    EXPECT_TRUE(wait_for_children(server.pid(), 0, kSlack).empty());
}

}  // namespace
}  // namespace dorv::e2e::hostile
