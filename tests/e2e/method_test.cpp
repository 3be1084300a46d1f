// Methods: GET and HEAD are served; any other token gets 405 with Allow,
// a method that is no token gets 400, and a module still answers any
// method it wants before that.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dorv_expect.h"
#include "dorv_harness.h"

namespace dorv::e2e {
namespace {

using namespace std::string_literals;
using ::testing::HasSubstr;

const HeaderList kAllow{{"Allow", "GET, HEAD"}};

class MethodTest : public ::testing::Test {
protected:
    void SetUp() override { dir.write("www/a.txt", "alpha\n"); }

    void start(std::string_view extra = "") { ASSERT_TRUE(server.start(site_config(extra))); }

    std::string ask(std::string_view method, std::string_view target = "/a.txt") {
        return fetch(server.port(),
                     std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: h.test\r\n\r\n");
    }

    TempDir dir;
    DorvServer server{dir};
};

TEST_F(MethodTest, OtherMethodsGet405WithAllow) {
    start();
    const std::string not_allowed = error_response(405, "h.test", 80, kSignature, false, kAllow);
    // Methods are case-sensitive: "get" is not GET. A missing file or a
    // directory gets the same answer: the method decides first.
    for (const char* method : {"DELETE", "PUT", "POST", "OPTIONS", "PATCH", "TRACE", "CONNECT", "get", "BREW",
                               "M-SEARCH", "X!#$%&'*+.^_`|~1"}) {
        SCOPED_TRACE(method);
        EXPECT_EQ(ask(method), not_allowed);
        EXPECT_EQ(ask(method, "/missing"), not_allowed);
    }
    EXPECT_EQ(ask("DELETE", "/"), not_allowed);
    // The access line is written as for any request.
    const auto lines = access_texts(server.log());
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.front(), HasSubstr("\"DELETE /a.txt HTTP/1.1\""));
    // GET and HEAD are still served.
    EXPECT_EQ(parse_response(ask("GET")).body, "alpha\n");
    EXPECT_EQ(parse_response(ask("HEAD")).status(), 200);
}

TEST_F(MethodTest, AMethodThatIsNoTokenGets400) {
    start();
    const std::string bad = error_response(400, "h.test", 80);
    const std::string methods[] = {
        "\x01\x02", "GE(T", "GE\"T", "G\tET", "G/T", "GET:", "G\x7f", "G\xc3\xa9T", "{GET}", "G,T", "\0"s};
    for (const std::string& method : methods) {
        SCOPED_TRACE(::testing::PrintToString(method));
        EXPECT_EQ(ask(method), bad);
    }
    EXPECT_EQ(access_texts(server.log()).size(), std::size(methods));
}

TEST_F(MethodTest, CurlIsToldThatItsDeleteDidNotHappen) {
    start();
    for (const char* method : {"DELETE", "PUT", "POST", "OPTIONS"}) {
        SCOPED_TRACE(method);
        auto r = curl({"-X", method, "-o", "/dev/null", "-D", "-", "http://" + local_host(server.port()) + "/a.txt"});
        ASSERT_EQ(r.exit_status, 0) << r.err;
        EXPECT_THAT(r.out, HasSubstr("HTTP/1.1 405 Method Not Allowed\r\n"));
        EXPECT_THAT(r.out, HasSubstr("\r\nAllow: GET, HEAD\r\n"));
    }
    EXPECT_TRUE(dir.exists("www/a.txt"));
}

TEST_F(MethodTest, AModuleStillAnswersTheMethodsItTakes) {
    start("LoadModule ${MODULES}/mod_req_post.so\n");
    const Response posted = parse_response(ask("POST"));
    EXPECT_EQ(posted.status(), 200);
    EXPECT_EQ(posted.body, "posted\n");
    EXPECT_EQ(posted.header("Connection"), "close");
    // What the module passes on meets the server's own rules.
    EXPECT_EQ(ask("DELETE"), error_response(405, "h.test", 80, kSignature, false, kAllow));
    EXPECT_EQ(parse_response(ask("GET")).body, "alpha\n");
    // The module's own answer to a HEAD carries no body.
    const std::string head = ask("HEAD", "/module");
    const Response r = parse_response(head);
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.header("Content-Length"), "7");
    EXPECT_EQ(head.size(), r.head.size()) << "body bytes after the head";
    EXPECT_EQ(parse_response(ask("GET", "/module")).body, "posted\n");
}

}  // namespace
}  // namespace dorv::e2e
