// Every response carries a Date (RFC 9110 section 6.6.1): files, parts,
// redirects, not-modified answers, error pages and the listener's 503.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "dorv_expect.h"
#include "dorv_harness.h"
#include "listen_support.h"

namespace dorv::e2e {
namespace {

using namespace std::chrono_literals;

constexpr time_t kMtime = 1700000000;

// The seconds between the response's Date and the clock around the request.
::testing::AssertionResult dated_now(const RawReply& reply, time_t before, time_t after) {
    if (!reply.date) return ::testing::AssertionFailure() << "no Date in " << reply.bytes;
    struct tm parsed {};
    const char* rest = strptime(reply.date->c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parsed);
    if (rest == nullptr || *rest != '\0') return ::testing::AssertionFailure() << "not a date: " << *reply.date;
    const time_t sent = timegm(&parsed);
    if (sent < before || sent > after)
        return ::testing::AssertionFailure()
               << *reply.date << " is not between the clock's " << before << " and " << after;
    return ::testing::AssertionSuccess();
}

TEST(Date, EveryKindOfResponseCarriesTheTimeItWasSent) {
    TempDir dir;
    dir.write("www/a.txt", "alpha\n");
    dir.mkdir("www/sub");
    dir.set_mtime("www/a.txt", kMtime);
    DorvServer server(dir);
    ASSERT_TRUE(server.start(site_config("MaxConnectionsPerClient 1\n")));
    const std::string host = local_host(server.port());
    struct Case {
        int status;
        std::string request;
    };
    const std::vector<Case> cases = {
        {200, make_request("GET", "/a.txt", {{"Host", host}})},
        {206, make_request("GET", "/a.txt", {{"Host", host}, {"Range", "bytes=1-2"}})},
        {301, make_request("GET", "/sub", {{"Host", host}})},
        {304, make_request("GET", "/a.txt", {{"Host", host}, {"If-Modified-Since", http_date(kMtime)}})},
        {404, make_request("GET", "/missing", {{"Host", host}})},
        {405, make_request("DELETE", "/a.txt", {{"Host", host}})},
    };
    for (const Case& c : cases) {
        const time_t before = std::time(nullptr);
        const RawReply reply = round_trip(server.port(), c.request);
        const time_t after = std::time(nullptr);
        EXPECT_EQ(parse_response(reply.bytes).status(), c.status) << c.request;
        EXPECT_TRUE(dated_now(reply, before, after)) << c.request;
        ASSERT_TRUE(server.wait_connections_done());
    }

    // Over the cap the listener answers by itself, from a page it rendered
    // at start-up; the Date is still that of the answer.
    Fd held = connect_from("127.0.0.1", server.port());
    ASSERT_TRUE(send_all(held, "GET /a.txt HTTP/1.0\r\n"));
    ASSERT_TRUE(wait_until([&] { return server.connection_processes().size() == 1; }, 10s));
    std::this_thread::sleep_for(1100ms);  // a page from the start would now be a second old
    const time_t before = std::time(nullptr);
    const RawReply shed = read_until_close(request_from("127.0.0.1", server.port(), "GET /a.txt HTTP/1.0\r\n\r\n"), 5s);
    const time_t after = std::time(nullptr);
    EXPECT_EQ(shed.bytes, expected_503(server.port()));
    EXPECT_TRUE(dated_now(shed, before, after));
}

}  // namespace
}  // namespace dorv::e2e
