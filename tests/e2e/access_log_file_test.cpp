// AccessLog FILE [FORMAT]: access lines in a file of their own, in the
// server's own format, Apache's common and combined formats or a format
// string, with the status and the size that really went out; a log per
// host; SIGUSR1 after a mv; GoAccess reading a combined log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "dorv_expect.h"
#include "dorv_harness.h"
#include "listen_support.h"

namespace dorv::e2e {
namespace {

using namespace std::chrono_literals;

// The modification time that SetUp gives a.txt. Sending http_date(kMtime) back as
// If-Modified-Since is what makes the server answer 304, so the file and those requests must use
// the same value.
constexpr time_t kMtime = 1700000000;

std::string config_with(std::string_view log_lines) {
    return "Listen ${PORT}\nDocumentRoot ${DIR}/www\nBeginDirectory ${DIR}/www\nAllow all\nEndDirectory\n"
           "MIMEType .txt text/plain\n" +
           std::string(log_lines);
}

class AccessLogFile : public ::testing::Test {
protected:
    // The sizes in the expected lines come from here: "alpha\n" is 6 bytes. www/sub is a
    // directory, so a request for /sub without the final slash gets the 301 that has no body.
    void SetUp() override {
        dir.write("www/a.txt", "alpha\n");
        dir.set_mtime("www/a.txt", kMtime);
        dir.mkdir("www/sub");
    }

    // Sends `request` and returns the line that it added to `file` (waiting
    // for the connection process to end: the line follows the response).
    std::string line_of(const std::string& request, const std::string& file = "access.log") {
        // The count before the request is compared with the count after it, so a missing line and
        // a doubled line both fail. The check is ADD_FAILURE with an empty result because the
        // fatal ASSERT macros need a function that returns void; the caller goes on and its own
        // comparison fails as well. Past the check there is at least one line, so back() is valid.
        const std::size_t before = lines_of(dir.read(file)).size();
        round_trip(server.port(), request);
        EXPECT_TRUE(server.wait_connections_done());
        const auto lines = lines_of(dir.read(file));
        if (lines.size() != before + 1) {
            ADD_FAILURE() << "expected one new line in " << file << " after " << request << ", it holds:\n"
                          << dir.read(file);
            return {};
        }
        return lines.back();
    }

    // The order of these two members matters: server is built from dir, so dir must come first.
    // Destruction runs in reverse, so the server object goes while the directory with its logs
    // still exists.
    TempDir dir;
    DorvServer server{dir};
};

// Every letter but the times, against every kind of answer, byte for byte.
TEST_F(AccessLogFile, FormatLettersTellWhatEachRequestGotByteForByte) {
    // The single quotes keep the format, with its spaces and double quotes, together as one
    // argument. The '|' between the letters makes an empty value visible: a request without a
    // query gives "||" where %q stands.
    ASSERT_TRUE(server.start(config_with("LoadModule ${MODULES}/mod_req_post.so\n"
                                         "AccessLog ${DIR}/access.log "
                                         "'%h|%a|%l|%u|\"%r\"|%>s|%s|%b|%B|%{Referer}i|%{User-Agent}i|"
                                         "%{Content-Type}o|%v|%V|%p|%U|%q|%m|%H|100%%'\n"),
                             {}, false));
    const std::string host = local_host(server.port());
    const std::string port = std::to_string(server.port());
    const std::string me = machine_hostname();
    // Builds the line in the order of the format above, so a letter changed there needs the same
    // change here. The status is put in twice, for %>s and %s. %b and %B have separate parameters
    // because they differ for an empty body: "-" for the first, "0" for the second. %v is the
    // machine's name, while %V is the host the request named, without its port.
    auto expected = [&](std::string_view request_line, std::string_view status, std::string_view bytes_clf,
                        std::string_view bytes, std::string_view referer, std::string_view agent, std::string_view type,
                        std::string_view path, std::string_view query, std::string_view method,
                        std::string_view version) {
        return "127.0.0.1|127.0.0.1|-|-|\"" + std::string(request_line) + "\"|" + std::string(status) + "|" +
               std::string(status) + "|" + std::string(bytes_clf) + "|" + std::string(bytes) + "|" +
               std::string(referer) + "|" + std::string(agent) + "|" + std::string(type) + "|" + me + "|" +
               "127.0.0.1|" + port + "|" + std::string(path) + "|" + std::string(query) + "|" + std::string(method) +
               "|" + std::string(version) + "|100%";
    };
    struct Case {
        std::string request;
        std::string line;
    };
    // The sizes are those of the body sent, not of the file: bytes=2-3 of "alpha\n" is "ph", so 2,
    // and HEAD gives "-" and "0" although its type is still logged. The 304 and the 301 have no
    // type either. For /no%20such the request line stays as it was sent, while %U shows the
    // decoded "/no such". Error page sizes are computed from error_page, since the page depends on
    // host and port.
    const std::vector<Case> cases = {
        {make_request("GET", "/a.txt?x=1", {{"Host", host}, {"Referer", "http://r/"}, {"User-Agent", "t/1"}}),
         expected("GET /a.txt?x=1 HTTP/1.1", "200", "6", "6", "http://r/", "t/1", "text/plain", "/a.txt", "?x=1", "GET",
                  "HTTP/1.1")},
        {make_request("GET", "/a.txt", {{"Host", host}, {"Range", "bytes=2-3"}}, "HTTP/1.0"),
         expected("GET /a.txt HTTP/1.0", "206", "2", "2", "-", "-", "text/plain", "/a.txt", "", "GET", "HTTP/1.0")},
        {make_request("GET", "/a.txt", {{"Host", host}, {"If-Modified-Since", http_date(kMtime)}}),
         expected("GET /a.txt HTTP/1.1", "304", "-", "0", "-", "-", "-", "/a.txt", "", "GET", "HTTP/1.1")},
        {make_request("HEAD", "/a.txt", {{"Host", host}}),
         expected("HEAD /a.txt HTTP/1.1", "200", "-", "0", "-", "-", "text/plain", "/a.txt", "", "HEAD", "HTTP/1.1")},
        {make_request("GET", "/no%20such", {{"Host", host}}),
         expected("GET /no%20such HTTP/1.1", "404", std::to_string(error_page(404, "127.0.0.1", server.port()).size()),
                  std::to_string(error_page(404, "127.0.0.1", server.port()).size()), "-", "-", "text/html", "/no such",
                  "", "GET", "HTTP/1.1")},
        {make_request("DELETE", "/a.txt", {{"Host", host}}),
         expected("DELETE /a.txt HTTP/1.1", "405", std::to_string(error_page(405, "127.0.0.1", server.port()).size()),
                  std::to_string(error_page(405, "127.0.0.1", server.port()).size()), "-", "-", "text/html", "/a.txt",
                  "", "DELETE", "HTTP/1.1")},
        // A module's own answer, through dv_process_page.
        {make_request("POST", "/module", {{"Host", host}, {"Content-Length", "0"}}),
         expected("POST /module HTTP/1.1", "200", "7", "7", "-", "-", "text/plain", "/module", "", "POST", "HTTP/1.1")},
        {make_request("GET", "/sub", {{"Host", host}}),
         expected("GET /sub HTTP/1.1", "301", "-", "0", "-", "-", "-", "/sub", "", "GET", "HTTP/1.1")},
        // Quotes, backslashes and control bytes cannot end a field.
        {make_request("GET", "/a.txt", {{"Host", host}, {"User-Agent", "a\"b\\c\x01"}}),
         expected("GET /a.txt HTTP/1.1", "200", "6", "6", "-", "a\\x22b\\x5Cc\\x01", "text/plain", "/a.txt", "", "GET",
                  "HTTP/1.1")},
    };
    for (const Case& c : cases) EXPECT_EQ(line_of(c.request), c.line) << c.request;
    // The diagnostic log holds no access line now.
    EXPECT_TRUE(access_texts(server.log()).empty()) << server.log();
}

// Four logs in one server, one for each format, so the Host header alone decides which file a
// request is logged in. The first request names none of the virtual hosts and so falls to the root
// entry's common.log.
TEST_F(AccessLogFile, CommonCombinedDefaultAndTimesHaveTheirShapes) {
    ASSERT_TRUE(
        server.start(config_with("AccessLog ${DIR}/common.log common\n"
                                 "BeginVirtualHost combined.test\nDocumentRoot ${DIR}/www\n"
                                 "AccessLog ${DIR}/combined.log combined\nEndVirtualHost\n"
                                 "BeginVirtualHost default.test\nDocumentRoot ${DIR}/www\n"
                                 "AccessLog ${DIR}/default.log\nEndVirtualHost\n"
                                 "BeginVirtualHost times.test\nDocumentRoot ${DIR}/www\n"
                                 "AccessLog ${DIR}/times.log '%t %D %T'\nEndVirtualHost\n")));
    const std::string common =
        line_of(make_request("GET", "/a.txt", {{"Host", local_host(server.port())}}), "common.log");
    // regex_match has to cover the whole line, so a common line with anything after the size, such
    // as a referer or an agent, fails.
    EXPECT_TRUE(std::regex_match(
        common, std::regex(R"(127\.0\.0\.1 - - \[\d{2}/[A-Z][a-z]{2}/\d{4}:\d{2}:\d{2}:\d{2} [+-]\d{4}\] )"
                           R"("GET /a\.txt HTTP/1\.1" 200 6)")))
        << common;
    const std::string combined =
        line_of(make_request("GET", "/a.txt", {{"Host", "combined.test"}, {"User-Agent", "ua/2"}}), "combined.log");
    EXPECT_TRUE(std::regex_match(
        combined, std::regex(R"(127\.0\.0\.1 - - \[\d{2}/[A-Z][a-z]{2}/\d{4}:\d{2}:\d{2}:\d{2} [+-]\d{4}\] )"
                             R"("GET /a\.txt HTTP/1\.1" 200 6 "-" "ua/2")")))
        << combined;
    // "default": the line the server writes without an access log, whole.
    const std::string own =
        line_of(make_request("GET", "/a.txt", {{"Host", "default.test"}, {"User-Agent", "u"}}), "default.log");
    EXPECT_TRUE(is_log_line(own)) << own;
    // access_texts takes the text of a log, so the line gets its newline back first. This check
    // does not stop the test, and the next one uses at(0), which throws on an empty result where
    // [0] would be undefined.
    EXPECT_EQ(access_texts(own + "\n").size(), 1u) << own;
    EXPECT_EQ(access_request_part(access_texts(own + "\n").at(0)), "\"GET /a.txt HTTP/1.1\" \"u\"");
    const std::string times = line_of(make_request("GET", "/a.txt", {{"Host", "times.test"}}), "times.log");
    // The last field, %T, has to be 0, so the request must take less than a second; %D may be any
    // number.
    EXPECT_TRUE(std::regex_match(times, std::regex(R"(\[[^\]]+\] \d+ 0)"))) << times;
}

TEST_F(AccessLogFile, AHostsLogGetsOnlyItsLinesAndAHostWithoutOneWritesWhereItAlwaysDid) {
    ASSERT_TRUE(server.start(config_with("BeginVirtualHost one.test\nDocumentRoot ${DIR}/www\n"
                                         "AccessLog ${DIR}/one.log common\nEndVirtualHost\n"
                                         "BeginVirtualHost two.test\nDocumentRoot ${DIR}/www\nEndVirtualHost\n"),
                             {}, false));
    // Each request carries its host's name as User-Agent too, so the one line left in the server's
    // own log can be traced to two.test. The wait in the loop is needed because the line is
    // written after the response, and the files are read right after the loop.
    for (const char* h : {"one.test", "two.test", "one.test"}) {
        round_trip(server.port(), make_request("GET", "/a.txt", {{"Host", h}, {"User-Agent", h}}));
        ASSERT_TRUE(server.wait_connections_done());
    }
    EXPECT_EQ(lines_of(dir.read("one.log")).size(), 2u) << dir.read("one.log");
    const auto own = access_texts(server.log());
    ASSERT_EQ(own.size(), 1u) << server.log();
    EXPECT_EQ(access_request_part(own[0]), "\"GET /a.txt HTTP/1.1\" \"two.test\"");
}

// A rename does not touch the open file, so the ?old request still lands in access.log.1. The
// signal is handled at some later moment; without waiting for the new access.log, the ?new request
// could still be logged in the old file. The final count of 2 shows that nothing more went there.
TEST_F(AccessLogFile, Sigusr1AfterAMoveStartsANewFile) {
    ASSERT_TRUE(server.start(config_with("AccessLog ${DIR}/access.log combined\n")));
    line_of(make_request("GET", "/a.txt", {{"Host", "h"}}));
    ASSERT_EQ(std::rename((dir / "access.log").c_str(), (dir / "access.log.1").c_str()), 0);
    line_of(make_request("GET", "/a.txt?old", {{"Host", "h"}}), "access.log.1");
    ASSERT_EQ(kill(server.pid(), SIGUSR1), 0);
    ASSERT_TRUE(wait_until([&] { return dir.exists("access.log"); }, 5s));
    EXPECT_THAT(line_of(make_request("GET", "/a.txt?new", {{"Host", "h"}})), ::testing::HasSubstr("/a.txt?new"));
    EXPECT_EQ(lines_of(dir.read("access.log.1")).size(), 2u);
}

TEST_F(AccessLogFile, ABadFormatOrFileIsALineNumberedError) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"AccessLog ${DIR}/a.log '%Z'\n", "Bad access log at line 7: unknown letter %Z"},
        {"AccessLog ${DIR}/a.log 'x %'\n", "Bad access log at line 7: a lone % at the end"},
        {"AccessLog ${DIR}/a.log '%{Referer}x'\n", "Bad access log at line 7"},
        {"AccessLog ${DIR}/a.log '%>t'\n", "Bad access log at line 7"},
        {"AccessLog ${DIR}/no/such/dir/a.log\n", "Bad access log at line 7: No such file or directory"},
        {"AccessLog\n", "Missing path at line 7"},
        {"AccessLog ${DIR}/a.log common extra\n", "Too many arguments at line 7"},
    };
    for (const auto& [line, message] : cases) {
        dir.write("dorv.conf", substitute(config_with(line), {{"PORT", "0"}, {"DIR", dir.path()}}));
        const ProcessResult r = run_dorv({"-C", dir / "dorv.conf", "-v"});
        EXPECT_EQ(r.exit_status, 1) << line;
        EXPECT_THAT(r.err, ::testing::HasSubstr(message)) << line;
    }
}

// A connection that the listener sheds at a cap is seen in the access log,
// without -v and without a process: "-" for the request it never read.
TEST_F(AccessLogFile, ShedConnectionsGetALineWithTheir503) {
    ASSERT_TRUE(
        server.start(config_with("MaxConnectionsPerClient 2\nAccessLog ${DIR}/access.log combined\n"), {}, false));
    // Keeps the sockets open to the end of the test; closing one of the first two would free a
    // place under the cap. The request heads lack their empty line, so those two processes go on
    // waiting for the rest and log nothing.
    std::vector<Fd> held;
    for (int i = 0; i < 5; ++i) {
        held.push_back(connect_from("127.0.0.1", server.port()));
        ASSERT_TRUE(send_all(held.back(), "GET /a.txt HTTP/1.1\r\n"));
        // The first two connections must each have a process before the next connects, so that the
        // cap of 2 is surely reached. The other three of the five are then shed, which gives the 3
        // lines awaited below.
        if (i < 2) {
            ASSERT_TRUE(wait_until([&] { return server.connection_processes().size() == held.size(); }, 10s));
        }
    }
    const std::string page = std::to_string(error_page(503, machine_hostname(), server.port()).size());
    ASSERT_TRUE(wait_until([&] { return lines_of(dir.read("access.log")).size() == 3; }, 10s))
        << dir.read("access.log");
    for (const std::string& line : lines_of(dir.read("access.log"))) {
        EXPECT_TRUE(
            std::regex_match(line, std::regex(R"(127\.0\.0\.1 - - \[[^\]]+\] "-" 503 )" + page + R"( "-" "-")")))
            << line;
    }
    // The two held connections outlive the shedding, and the three refused ones have left no
    // process behind.
    EXPECT_EQ(server.connection_processes().size(), 2u);
}

// GoAccess reads a combined log of a varied run without an invalid line and
// counts its 404s.
TEST_F(AccessLogFile, GoAccessReadsACombinedLog) {
    if (access("/usr/bin/goaccess", X_OK) != 0) GTEST_SKIP() << "goaccess is not installed (Debian package goaccess)";
    ASSERT_TRUE(server.start(config_with("AccessLog ${DIR}/access.log combined\n"), {}, false));
    const std::string host = local_host(server.port());
    // Three of these get a 404: /missing, /gone and /nothing/here. That is the 3 checked at the
    // end, so another missing path here changes that number; the total is taken from
    // requests.size(). The quotes in the /gone request and its agent test that escaped fields
    // still parse.
    const std::vector<std::string> requests = {
        make_request("GET", "/a.txt",
                     {{"Host", host}, {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0"}}),
        make_request("GET", "/missing", {{"Host", host}, {"Referer", "http://example.test/page"}}),
        make_request("HEAD", "/a.txt", {{"Host", host}}),
        make_request("GET", "/a.txt", {{"Host", host}, {"Range", "bytes=0-1"}}, "HTTP/1.0"),
        make_request("GET", "/a.txt", {{"Host", host}, {"If-Modified-Since", http_date(kMtime)}}),
        make_request("GET", "/sub", {{"Host", host}}),
        make_request("GET", "/gone?q=\"x\"", {{"Host", host}, {"User-Agent", "quote\"d"}}),
        make_request("DELETE", "/a.txt", {{"Host", host}}),
        make_request("GET", "/sub/", {{"Host", host}}),
        make_request("GET", "/nothing/here", {{"Host", host}}),
    };
    // line_of also checks that each request added exactly one line, so the log holds as many lines
    // as there are requests when GoAccess reads it.
    for (const std::string& r : requests) line_of(r);
    // The first argument is the program's own name, argv[0]. --no-global-config keeps settings
    // installed on the machine from changing how the log is read.
    const ProcessResult r =
        run_process("/usr/bin/goaccess", {"goaccess", dir / "access.log", "--log-format=COMBINED", "--no-global-config",
                                          "-o", "json", "--json-pretty-print"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::regex failed(R"("failed_requests"\s*:\s*(\d+))");
    const std::regex valid(R"("valid_requests"\s*:\s*(\d+))");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, failed)) << r.out.substr(0, 2000);
    EXPECT_EQ(m[1], "0");
    ASSERT_TRUE(std::regex_search(r.out, m, valid));
    EXPECT_EQ(m[1], std::to_string(requests.size()));
    // The status codes panel: "404 - Not Found" with its hits.
    const std::size_t at = r.out.find("\"404 - Not Found");
    ASSERT_NE(at, std::string::npos) << r.out.substr(0, 4000);
    // In the report an entry's hits come before its name, so the search goes backwards: the text
    // is cut at the 404 entry, and the last "hits" before it is the one that belongs to it. A
    // forward search from the start would find the count of some other entry.
    const std::regex hits(R"("hits"\s*:\s*\{\s*"count"\s*:\s*(\d+))");
    const std::string before = r.out.substr(0, at);
    const std::size_t block = before.rfind("\"hits\"");
    ASSERT_NE(block, std::string::npos);
    // The offset found in before holds for r.out too, since before is its beginning. The match
    // results point into the searched string, so tail has to be a named variable that lives as
    // long as m is read.
    const std::string tail = r.out.substr(block);
    ASSERT_TRUE(std::regex_search(tail, m, hits)) << tail.substr(0, 400);
    EXPECT_EQ(m[1], "3");
}

}  // namespace
}  // namespace dorv::e2e
