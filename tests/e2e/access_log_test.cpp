// The access line that every parsed request leaves in the log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "dorv_harness.h"

namespace dorv::e2e {
namespace {

using ::testing::HasSubstr;

class AccessLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir.write("www/x.txt", "x");
        // Without -v the log holds forced lines only.
        ASSERT_TRUE(server.start(site_config(), {}, /*verbose=*/false));
    }

    // Sends `request`, waits for its answer and returns the request part of
    // the access line that it added.
    std::string logged(const std::string& request)
    {
        const size_t before = access_texts(server.log()).size();
        auto reply = round_trip(server.port(), request);
        EXPECT_TRUE(reply.closed);
        auto lines = access_texts(server.log());
        if (lines.size() != before + 1) {
            ADD_FAILURE() << "expected one new access line, log:\n" << server.log();
            return {};
        }
        return access_request_part(lines.back());
    }

    TempDir dir;
    DorvServer server{dir};
};

TEST_F(AccessLogTest, LineHasTheFixedShapeInsideAForcedLine)
{
    round_trip(server.port(), "GET /x.txt HTTP/1.0\r\nUser-Agent: TestAgent/1.0\r\n\r\n");
    const std::string log = server.log();
    static const std::regex shape(
        R"((^|\n)\[[A-Z][a-z]{2} [A-Z][a-z]{2} \d{2} \d{2}:\d{2}:\d{2} \S+ \d{4}\] )"
        R"( - \[[A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} \S+\] )"
        R"("GET /x\.txt HTTP/1\.0" "TestAgent/1\.0"\n)");
    EXPECT_TRUE(std::regex_search(log, shape)) << log;
}

TEST_F(AccessLogTest, LineShowsMethodCleanPathVersionAndTheLastUserAgent)
{
    struct Case {
        std::string request;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"GET /x.txt HTTP/1.1\r\nHost: h\r\n\r\n", R"("GET /x.txt HTTP/1.1" "")"},
        {"GET /x.txt?q=1&r=%41 HTTP/1.0\r\n\r\n", R"("GET /x.txt HTTP/1.0" "")"},
        {"GET /a/../x%2Etxt HTTP/1.0\r\n\r\n", R"("GET /x.txt HTTP/1.0" "")"},
        {"get /missing HTTP/1.0\r\nUser-Agent: one\r\nuser-agent: two\r\n\r\n",
         R"("get /missing HTTP/1.0" "two")"},
        {"BREW /x.txt HTTP/1.0\r\nUSER-AGENT:   spaced out  \r\n\r\n",
         R"("BREW /x.txt HTTP/1.0" "spaced out  ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(logged(c.request), c.logged);
    }
}

TEST_F(AccessLogTest, ControlBytesQuotesAndBackslashesAreEscaped)
{
    // Nothing a client sends may end the line early or forge another one.
    struct Case {
        std::string request;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"GET /x.txt HTTP/1.0\r\nUser-Agent: a\"b\\c\x01" "d\x7f" "e\r\n\r\n",
         R"("GET /x.txt HTTP/1.0" "a\x22b\x5Cc\x01d\x7Fe")"},
        {"GET /x%0A[Mon%20Jan%2001%2000:00:00%20UTC%202024]%20forged%22 HTTP/1.0\r\n\r\n",
         R"("GET /x\x0A[Mon Jan 01 00:00:00 UTC 2024] forged\x22 HTTP/1.0" "")"},
        {"G\tE\x1bT /x.txt HTTP/1.0\r\n\r\n", R"("G\x09E\x1BT /x.txt HTTP/1.0" "")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.request));
        EXPECT_EQ(logged(c.request), c.logged);
    }
    // The start-up line and one line per request, nothing forged.
    const std::string log = server.log();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1 + static_cast<long>(cases.size()))
        << log;
    EXPECT_THAT(log, ::testing::Not(HasSubstr("\n[Mon Jan 01 00:00:00 UTC 2024]")));
}

TEST(VerboseLog, ClientBytesCannotStartALineOfTheirOwn)
{
    TempDir dir;
    dir.write("www/x.txt", "x");
    DorvServer server(dir);
    ASSERT_TRUE(server.start(site_config()));
    // A raw line feed in the target, and one that decoding produces.
    round_trip(server.port(), "GET /x\n[Mon Jan 01 00:00:00 UTC 2024]raw HTTP/1.0\r\n\r\n");
    round_trip(server.port(), "GET /x%0A[Mon%20Jan%2001%2000:00:00%20UTC%202024]decoded "
                              "HTTP/1.0\r\nUser-Agent: a\x1b[2Jb\r\n\r\n");
    ASSERT_TRUE(server.wait_connections_done());
    const std::string log = server.log();
    EXPECT_THAT(log, ::testing::Not(HasSubstr("\n[Mon Jan 01")));
    EXPECT_THAT(log, ::testing::Not(HasSubstr("\x1b")));
    EXPECT_THAT(log, HasSubstr("www/x\\x0A[Mon Jan 01 00:00:00 UTC 2024]decoded\n"));
}

} // namespace
} // namespace dorv::e2e
