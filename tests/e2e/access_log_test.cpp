// The access line that every parsed request leaves in the log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <regex>

#include "dorv_harness.h"

namespace dorv::e2e {
namespace {

using ::testing::HasSubstr;

class AccessLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir.write("www/x.txt", "x");
        // Without -v the log holds forced lines only (and, with RootServes
        // on, no warning of a host served as root when the test runs as root).
        ASSERT_TRUE(server.start(site_config() + "RootServes on\n", {}, /*verbose=*/false));
    }

    // Sends `request`, waits for its answer and returns the request part of
    // the access line that it added.
    std::string logged(const std::string& request) {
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

TEST_F(AccessLogTest, LineHasTheFixedShapeInsideAForcedLine) {
    round_trip(server.port(), "GET /x.txt HTTP/1.0\r\nUser-Agent: TestAgent/1.0\r\n\r\n");
    const std::string log = server.log();
    static const std::regex shape(R"((^|\n)\[[A-Z][a-z]{2} [A-Z][a-z]{2} \d{2} \d{2}:\d{2}:\d{2} \S+ \d{4}\] )"
                                  R"( - \[[A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} \S+\] )"
                                  R"("GET /x\.txt HTTP/1\.0" "TestAgent/1\.0"\n)");
    EXPECT_TRUE(std::regex_search(log, shape)) << log;
}

TEST_F(AccessLogTest, LineShowsMethodCleanPathVersionAndTheLastUserAgent) {
    struct Case {
        std::string request;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"GET /x.txt HTTP/1.1\r\nHost: h\r\n\r\n", R"("GET /x.txt HTTP/1.1" "")"},
        {"GET /x.txt?q=1&r=%41 HTTP/1.0\r\n\r\n", R"("GET /x.txt HTTP/1.0" "")"},
        {"GET /a/../x%2Etxt HTTP/1.0\r\n\r\n", R"("GET /x.txt HTTP/1.0" "")"},
        {"get /missing HTTP/1.0\r\nUser-Agent: one\r\nuser-agent: two\r\n\r\n", R"("get /missing HTTP/1.0" "two")"},
        {"BREW /x.txt HTTP/1.0\r\nUSER-AGENT:   spaced out  \r\n\r\n", R"("BREW /x.txt HTTP/1.0" "spaced out  ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(logged(c.request), c.logged);
    }
}

TEST_F(AccessLogTest, ControlBytesQuotesAndBackslashesAreEscaped) {
    // Nothing a client sends may end the line early or forge another one.
    struct Case {
        std::string request;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"GET /x.txt HTTP/1.0\r\nUser-Agent: a\"b\\c\x01"
         "d\x7f"
         "e\r\n\r\n",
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
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1 + static_cast<long>(cases.size())) << log;
    EXPECT_THAT(log, ::testing::Not(HasSubstr("\n[Mon Jan 01 00:00:00 UTC 2024]")));
}

TEST(VerboseLog, ClientBytesCannotStartALineOfTheirOwn) {
    TempDir dir;
    dir.write("www/x.txt", "x");
    DorvServer server(dir);
    ASSERT_TRUE(server.start(site_config()));
    // A raw line feed in the target, and one that decoding produces.
    round_trip(server.port(), "GET /x\n[Mon Jan 01 00:00:00 UTC 2024]raw HTTP/1.0\r\n\r\n");
    round_trip(server.port(),
               "GET /x%0A[Mon%20Jan%2001%2000:00:00%20UTC%202024]decoded "
               "HTTP/1.0\r\nUser-Agent: a\x1b[2Jb\r\n\r\n");
    ASSERT_TRUE(server.wait_connections_done());
    const std::string log = server.log();
    EXPECT_THAT(log, ::testing::Not(HasSubstr("\n[Mon Jan 01")));
    EXPECT_THAT(log, ::testing::Not(HasSubstr("\x1b")));
    EXPECT_THAT(log, HasSubstr("www/x\\x0A[Mon Jan 01 00:00:00 UTC 2024]decoded\n"));
}

// Verbose lines used to go through the log stream's buffer, which left in
// pieces once full. A client that sized its headers so that a fake access
// line began at the buffer's edge, and held its request open while another
// request was logged, got the fake line into the log on a line of its own.
// Every line now leaves in one write, so the fake stays inside its header
// line. (Every value here is under the 1 KiB bound, so the cut plays no
// part.)
TEST(VerboseLog, HeadersSizedToTheBufferCannotForgeALineOfTheirOwn) {
    TempDir dir;
    dir.write("www/x.txt", "x");
    DorvServer server(dir);
    ASSERT_TRUE(server.start(site_config()));
    struct stat st {};
    ASSERT_EQ(::stat(server.log_path().c_str(), &st), 0);
    // A stream's buffer is as large as the file system's block.
    const size_t buffer = st.st_blksize > 0 ? static_cast<size_t>(st.st_blksize) : BUFSIZ;
    const std::string fake =
        "[Sat Dec 21 02:49:00 UTC 2024]  - [Sat, 21 Dec 2024 02:49:00 UTC] "
        "\"GET /admin/delete-all HTTP/1.0\" \"FORGED\"";
    // What the connection process logs before the padded value.
    std::string request = "GET /x.txt HTTP/1.0\r\n";
    std::string logged = "HTTP........ Request: GET /x.txt HTTP/1.0\n";
    constexpr size_t kFill = 500, kRoomLeft = 700;
    for (int i = 0; buffer - logged.size() > kRoomLeft; ++i) {
        const std::string name = "X-Fill-" + std::to_string(i);
        const std::string value(kFill, 'f');
        request += name + ": " + value + "\r\n";
        logged += "HTTP........ Header: " + name + ": " + value + "\n";
    }
    const std::string pad_prefix = "HTTP........ Header: X-Pad: ";
    const std::string padded = std::string(buffer - logged.size() - pad_prefix.size(), 'a') + fake;
    request += "X-Pad: " + padded + "\r\n";

    Fd slow = connect_loopback(server.port());
    ASSERT_TRUE(slow);
    ASSERT_TRUE(send_all(slow, request));
    // Its header lines are logged before the request is complete.
    ASSERT_TRUE(server.wait_for_log("X-Pad: aaaa"));
    EXPECT_EQ(get(server.port(), "/x.txt").body, "x");
    ASSERT_TRUE(send_all(slow, "\r\n"));
    EXPECT_TRUE(read_until_close(slow).closed);
    ASSERT_TRUE(server.wait_connections_done());

    const std::string log = server.log();
    EXPECT_THAT(log, HasSubstr("\n" + pad_prefix + padded + "\n"));
    for (const std::string& line : lines_of(log)) {
        EXPECT_TRUE(is_log_line(line)) << line.substr(0, 200);
        EXPECT_THAT(line, ::testing::Not(::testing::StartsWith("[Sat Dec 21 02:49:00 UTC 2024]")));
    }
    const auto access = access_texts(log);
    ASSERT_EQ(access.size(), 2u) << log;
    for (const auto& text : access) EXPECT_THAT(text, ::testing::Not(HasSubstr("FORGED")));
}

// Every value a client sends is cut at 1 KiB in the access line and in the
// verbose lines, and "\..." marks the cut; an escape is never cut in two.
TEST(AccessLog, ValuesLongerThanOneKibibyteAreCutAndMarked) {
    TempDir dir;
    dir.write("www/x.txt", "x");
    DorvServer server(dir);
    ASSERT_TRUE(server.start(site_config()));
    const std::string agent(3000, 'u');
    const std::string stem = std::string("/") + std::string(1021, 'p');
    const std::string path = stem + "%0A" + std::string(10, 'q');
    round_trip(server.port(), "GET " + path + " HTTP/1.0\r\nUser-Agent: " + agent + "\r\n\r\n");
    ASSERT_TRUE(server.wait_connections_done());
    const std::string log = server.log();
    const auto access = access_texts(log);
    ASSERT_EQ(access.size(), 1u) << log;
    // The escape of the line feed would cross the 1,024th byte: it is left
    // out whole.
    const std::string logged_path = stem + "\\...";
    EXPECT_EQ(access_request_part(access.front()),
              "\"GET " + logged_path + " HTTP/1.0\" \"" + std::string(1024, 'u') + "\\...\"");
    EXPECT_THAT(log, HasSubstr("HTTP........ Header: User-Agent: " + std::string(1024, 'u') + "\\...\n"));
    EXPECT_THAT(log, HasSubstr("HTTP........ Request: GET " + path.substr(0, 1024) + "\\... HTTP/1.0\n"));
    for (const std::string& line : lines_of(log)) EXPECT_TRUE(is_log_line(line)) << line.substr(0, 200);
}

// The -l file is opened for appending: what it held stays, and every write
// of every process lands at its end (the descriptor has O_APPEND), so lines
// written at the same time cannot overwrite each other.
TEST(LogFile, IsOpenedForAppending) {
    TempDir dir;
    dir.write("www/x.txt", "x");
    dir.write("dorv.log", "an earlier line\n");
    DorvServer server(dir);
    server.keep_existing_log();
    ASSERT_TRUE(server.start(site_config()));
    EXPECT_EQ(get(server.port(), "/x.txt").body, "x");
    EXPECT_EQ(server.log().rfind("an earlier line\n", 0), 0u);

    const std::string fds = "/proc/" + std::to_string(server.pid()) + "/fd";
    std::optional<long> flags;
    for (int fd = 0; fd < 64 && !flags; ++fd) {
        std::array<char, 4096> target{};
        const std::string link = fds + "/" + std::to_string(fd);
        const ssize_t n = ::readlink(link.c_str(), target.data(), target.size() - 1);
        if (n <= 0 || std::string(target.data(), static_cast<size_t>(n)) != server.log_path()) continue;
        const auto info = read_file("/proc/" + std::to_string(server.pid()) + "/fdinfo/" + std::to_string(fd));
        ASSERT_TRUE(info.has_value());
        const auto at = info->find("flags:");
        ASSERT_NE(at, std::string::npos) << *info;
        flags = std::strtol(info->c_str() + at + 6, nullptr, 8);
    }
    ASSERT_TRUE(flags.has_value()) << "the listening process holds no descriptor of " << server.log_path();
    EXPECT_NE(*flags & O_APPEND, 0) << std::oct << *flags;
}

}  // namespace
}  // namespace dorv::e2e
