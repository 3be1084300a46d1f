// Responses as a client sees them: files, the not-modified rule, the
// redirect of a directory named without its slash, bad requests and the
// silent time-out.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dorv_expect.h"
#include "dorv_harness.h"

namespace dorv::e2e {
namespace {

using ::testing::HasSubstr;

// A fixed, known modification time: Tue, 14 Nov 2023 22:13:20 GMT.
constexpr time_t kMtime = 1700000000;

class ResponseTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir.write("www/hello.txt", "hello, world\n");
        dir.set_mtime("www/hello.txt", kMtime);
        dir.write("www/empty.txt", "");
        dir.set_mtime("www/empty.txt", kMtime);
        dir.mkdir("www/sub");
        dir.write("www/sub/inner.txt", "inner\n");
        ASSERT_TRUE(server.start(site_config("MIMEType .txt text/plain\n")));
    }

    std::string get_raw(std::string_view target, const std::vector<std::pair<std::string, std::string>>& extra = {},
                        std::string_view version = "HTTP/1.1") {
        std::vector<std::pair<std::string, std::string>> headers{{"Host", local_host(server.port())}};
        headers.insert(headers.end(), extra.begin(), extra.end());
        return fetch(server.port(), make_request("GET", target, headers, version));
    }

    TempDir dir;
    DorvServer server{dir};
};

TEST_F(ResponseTest, FileIsSentWithTypeServerLengthAndLastModified) {
    std::string expected = file_response("text/plain", "hello, world\n", kMtime);
    EXPECT_EQ(get_raw("/hello.txt"), expected);
    // The status line says HTTP/1.1 whatever the request said.
    EXPECT_EQ(get_raw("/hello.txt", {}, "HTTP/1.0"), expected);
    EXPECT_EQ(fetch(server.port(), "GET /hello.txt HTTP/1.0\r\n\r\n"), expected);
}

TEST_F(ResponseTest, EmptyFileHasNeitherLengthNorLastModified) {
    EXPECT_EQ(get_raw("/empty.txt"),
              "HTTP/1.1 200 OK\r\n"
              "Content-Type: text/plain\r\n"
              "Server: Dorv/2.03C (Cygwin)\r\n"
              "Connection: close\r\n"
              "\r\n");
}

TEST_F(ResponseTest, IfModifiedSinceDecidesBetween304And200) {
    const std::string not_modified =
        "HTTP/1.1 304 Not Modified\r\n"
        "Server: Dorv/2.03C (Cygwin)\r\n"
        "Connection: close\r\n"
        "\r\n";
    const std::string full = file_response("text/plain", "hello, world\n", kMtime);
    struct Case {
        std::string since;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {http_date(kMtime), not_modified},
        {http_date(kMtime + 3600), not_modified},
        {http_date(kMtime - 1), full},
        {"yesterday", full},
        {"", full},
        // Not the exact format: neither another zone nor trailing text
        // may turn into a 304.
        {"Tue, 14 Nov 2023 22:13:20 UTC", full},
        {http_date(kMtime + 3600) + " and more", full},
        {"Tue, 14 Nov 2023", full},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("If-Modified-Since: " + c.since);
        EXPECT_EQ(get_raw("/hello.txt", {{"If-Modified-Since", c.since}}), c.expected);
    }
    // Of two valid headers the later one decides.
    EXPECT_EQ(
        get_raw("/hello.txt", {{"If-Modified-Since", http_date(kMtime)}, {"If-Modified-Since", http_date(kMtime - 1)}}),
        full);
    EXPECT_EQ(
        get_raw("/hello.txt", {{"If-Modified-Since", http_date(kMtime - 1)}, {"If-Modified-Since", http_date(kMtime)}}),
        not_modified);
    // The header name is matched in any case.
    EXPECT_EQ(get_raw("/hello.txt", {{"if-modified-since", http_date(kMtime)}}), not_modified);
    // An empty file has no Last-Modified, but the rule still applies.
    EXPECT_EQ(get_raw("/empty.txt", {{"If-Modified-Since", http_date(kMtime)}}), not_modified);
}

TEST_F(ResponseTest, DirectoryWithoutSlashIsRedirectedWithoutBodyOrQuery) {
    const std::string expected =
        "HTTP/1.1 301 Moved Permanently\r\n"
        "Server: Dorv/2.03C (Cygwin)\r\n"
        "Location: /sub/\r\n"
        "Connection: close\r\n"
        "\r\n";
    for (const std::string target : {"/sub", "/sub?x=1&y=2", "/s%75b", "/./sub", "//sub"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(get_raw(target), expected);
    }
}

TEST_F(ResponseTest, RedirectLocationPercentEncodesWhatAPathCannotHold) {
    // A directory whose decoded name holds CR LF must not split the header;
    // the space is no part of a URI either.
    dir.mkdir("www/x\r\nSet-Cookie: evil");
    EXPECT_EQ(get_raw("/x%0D%0ASet-Cookie:%20evil"),
              "HTTP/1.1 301 Moved Permanently\r\n"
              "Server: Dorv/2.03C (Cygwin)\r\n"
              "Location: /x%0D%0ASet-Cookie:%20evil/\r\n"
              "Connection: close\r\n"
              "\r\n");
}

TEST_F(ResponseTest, MalformedRequestGetsTheBadRequestPage) {
    // The 400 page names the machine and the port that accepted the
    // connection, whatever the request said.
    const std::string expected = error_response(400, machine_hostname(), server.port());
    const std::vector<std::string> requests = {
        "GET  /hello.txt HTTP/1.1\r\n\r\n",
        " GET /hello.txt HTTP/1.1\r\n\r\n",
        "GET /hello.txt http/1.1\r\n\r\n",
        "GET /hello.txt HTTP/2.0\r\n\r\n",
        "GET /hello.txt HTTP/1.1 \r\n\r\n",
        "GET hello.txt HTTP/1.1\r\n\r\n",
        "GET * HTTP/1.1\r\n\r\n",
        "GET /hello.txt\r\n\r\n",                            // no version: the line ends swallow into the target
        "GET /hello.txt HTTP/1.1\r\nHost: 127.0.0.1:1\r\n",  // ends before the empty line
        "\r\n\r\n",
        "GET /hello.txt \r\n\r\n",
    };
    for (const auto& request : requests) {
        SCOPED_TRACE(::testing::PrintToString(request));
        auto reply = round_trip(server.port(), request, kReplyTimeout, /*half_close=*/true);
        EXPECT_TRUE(reply.closed);
        EXPECT_EQ(reply.bytes, expected);
    }
    // A bad request gets no access line.
    EXPECT_TRUE(access_texts(server.log()).empty()) << server.log();
}

TEST_F(ResponseTest, BareLineFeedsAndExtraBytesAfterTheHeadAreFine) {
    const std::string expected = file_response("text/plain", "hello, world\n", kMtime);
    EXPECT_EQ(fetch(server.port(), "GET /hello.txt HTTP/1.0\nHost: x\n\n"), expected);
    // A body or a second request after the empty line is never read.
    EXPECT_EQ(fetch(server.port(), "GET /hello.txt HTTP/1.0\r\n\r\nGET /sub HTTP/1.0\r\n\r\n"), expected);
}

TEST_F(ResponseTest, MissingFileGets404) {
    EXPECT_EQ(get_raw("/nothing-here.txt"), error_response(404, "127.0.0.1", server.port()));
}

TEST_F(ResponseTest, CurlReceivesTheFileWhole) {
    // Large enough to need many writes; a pattern so that any lost or
    // repeated chunk shows.
    std::string big;
    for (int i = 0; big.size() < 3 * 1024 * 1024 + 17; ++i) big += std::to_string(i) + ",";
    dir.write("www/big.bin", big);
    auto r = curl({"-D", dir / "headers.txt", "-o", dir / "out.bin",
                   "http://127.0.0.1:" + std::to_string(server.port()) + "/big.bin"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(dir.read("out.bin") == big) << "body differs from the file";
    EXPECT_THAT(dir.read("headers.txt"), HasSubstr("Content-Length: " + std::to_string(big.size()) + "\r\n"));
    EXPECT_THAT(dir.read("headers.txt"), HasSubstr("Content-Type: application/octet-stream\r\n"));
}

TEST_F(ResponseTest, OnlyRegularFilesAreOpened) {
    // A FIFO would block a reader: it is refused without being opened.
    ASSERT_EQ(::mkfifo((dir / "www/pipe").c_str(), 0644), 0);
    auto reply = round_trip(server.port(), make_request("GET", "/pipe", {{"Host", local_host(server.port())}}));
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.bytes, error_response(403, "127.0.0.1", server.port()));
}

TEST_F(ResponseTest, SizesBeyondFourGibibytesAreAnnouncedWhole) {
    dir.make_sized("www/huge.bin", 5LL << 30);
    auto head =
        parse_response(fetch(server.port(), make_request("HEAD", "/huge.bin", {{"Host", local_host(server.port())}})));
    EXPECT_EQ(head.status(), 200);
    EXPECT_EQ(head.header("Content-Length"), "5368709120");
    EXPECT_EQ(head.body, "");
}

TEST_F(ResponseTest, SilentClientIsDisconnectedAfterFiveSecondsWithNothingSent) {
    Fd sock = connect_loopback(server.port());
    ASSERT_TRUE(sock);
    // An unfinished request, then silence.
    ASSERT_TRUE(send_all(sock, "GET /hello.txt HTTP/1.1\r\nHost: x\r\n"));
    auto waiting = read_until_close(sock, milliseconds{1000});
    EXPECT_FALSE(waiting.closed);
    EXPECT_EQ(server.connection_processes().size(), 1u);
    auto reply = read_until_close(sock, milliseconds{11000});
    reply.seconds += waiting.seconds;
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.bytes, "");
    EXPECT_GE(reply.seconds, 4.5);
    EXPECT_LE(reply.seconds, 9.0);
    EXPECT_TRUE(access_texts(server.log()).empty()) << server.log();
    // The connection process has ended.
    EXPECT_TRUE(server.wait_connections_done());
}

}  // namespace
}  // namespace dorv::e2e
