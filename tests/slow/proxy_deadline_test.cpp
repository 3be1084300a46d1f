// A PROXY header trickled slower than its deadline, or cut short and left
// waiting: the connection is closed within the deadline of 5 s and nothing
// is served, however the bytes come.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "address_support.h"
#include "dorv_harness.h"

namespace dorv::e2e {
namespace {

using namespace std::chrono_literals;

constexpr double kDeadlineSeconds = 5.0;
constexpr double kSlack = 2.0;

class ProxyDeadline : public ::testing::Test {
protected:
    void SetUp() override {
        dir.write("www/who.txt", "here");
        ASSERT_TRUE(
            server.start("Listen ${PORT}\nProxyProtocol ${PORT}\nTrustedProxy 127.0.0.1\nDocumentRoot ${DIR}/www\n"
                         "BeginDirectory ${DIR}/www\nAllow all\nEndDirectory\n"));
    }
    TempDir dir;
    DorvServer server{dir};
};

TEST_F(ProxyDeadline, AHeaderCutShortIsClosedAtTheDeadline) {
    const Fd s = connect_to("127.0.0.1", server.port());
    ASSERT_TRUE(send_all(s, "PROXY TCP4 192.0.2.7 "));
    const RawReply r = read_until_close(s, 15s);
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.bytes, "");
    EXPECT_GT(r.seconds, kDeadlineSeconds - 0.5);
    EXPECT_LT(r.seconds, kDeadlineSeconds + kSlack);
}

TEST_F(ProxyDeadline, AHeaderTrickledSlowerThanTheDeadlineIsClosed) {
    const Fd s = connect_to("127.0.0.1", server.port());
    const std::string header = "PROXY TCP4 192.0.2.7 127.0.0.1 12345 80\r\nGET /who.txt HTTP/1.0\r\n\r\n";
    const auto start = std::chrono::steady_clock::now();
    std::size_t sent = 0;
    // One byte every 250 ms: the header alone would take 10 s.
    for (; sent < header.size() && std::chrono::steady_clock::now() - start < 9s; ++sent) {
        if (!send_all(s, header.substr(sent, 1))) break;
        std::this_thread::sleep_for(250ms);
    }
    const RawReply r = read_until_close(s, 10s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.bytes, "") << "nothing served";
    EXPECT_LT(sent, header.size()) << "the connection was closed while the header still came";
    EXPECT_LT(seconds, kDeadlineSeconds + kSlack + 0.5);
    ASSERT_TRUE(server.wait_connections_done());
    EXPECT_THAT(server.log(), ::testing::HasSubstr("PROXY header from 127.0.0.1 did not arrive in time"));
}

}  // namespace
}  // namespace dorv::e2e
