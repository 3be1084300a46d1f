// The built-in error page: the host and port it names, whether the port is
// shown, and how the Host value is escaped.
#include <gtest/gtest.h>

#include "dorv_expect.h"
#include "dorv_harness.h"

namespace dorv::e2e {
namespace {

std::string request_with_host(std::string_view target, const std::optional<std::string>& host) {
    if (!host) return make_request("GET", target, {}, "HTTP/1.0");
    return make_request("GET", target, {{"Host", *host}});
}

TEST(ErrorPage, NamesTheHostAndPortTheClientAskedFor) {
    TempDir dir;
    DorvServer server(dir);
    ASSERT_TRUE(server.start(site_config()));
    const int port = server.port();
    struct Case {
        std::optional<std::string> host_header;
        std::string name;
        int shown_port;
    };
    const std::vector<Case> cases = {
        {local_host(port), "127.0.0.1", port},
        {"example.test:81", "example.test", 81},
        {"example.test", "example.test", 80},
        {"example.test:", "example.test", 0},
        {"a:b:c", "a", 0},
        {"a:12:34", "a", 12},
        {"<b>&amp;", "<b>&amp;", 80},    // escaped on the page
        {"100%s%d%%", "100%s%d%%", 80},  // shown literally
        {std::nullopt, machine_hostname(), 80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host_header.value_or("(no Host header)"));
        EXPECT_EQ(fetch(port, request_with_host("/missing", c.host_header)), error_response(404, c.name, c.shown_port));
    }
}

TEST(ErrorPage, TwoHostHeadersGetTheBadRequestPageOfTheMachine) {
    // Neither Host is believed: the page names the machine and the port that
    // accepted the connection, as for any bad request.
    TempDir dir;
    DorvServer server(dir);
    ASSERT_TRUE(server.start(site_config()));
    EXPECT_EQ(
        fetch(server.port(), make_request("GET", "/missing", {{"Host", "first.test"}, {"host", "second.test:9"}})),
        error_response(400, machine_hostname(), server.port()));
}

TEST(ErrorPage, HidePortAndShowPortPerHostWithFallBackOnTheRoot) {
    // Four virtual hosts cover the combinations of their own setting and
    // the root's; each serves the same document root.
    struct Case {
        std::string root_setting;
        std::string host_setting;
        bool port_shown;
    };
    const std::vector<Case> cases = {
        {"", "", true},
        {"HidePort", "", false},
        {"ShowPort", "", true},
        {"HidePort", "ShowPort", true},
        {"ShowPort", "HidePort", false},
        {"", "HidePort", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("root: '" + c.root_setting + "', host: '" + c.host_setting + "'");
        TempDir dir;
        DorvServer server(dir);
        ASSERT_TRUE(server.start(site_config(c.root_setting +
                                             "\n"
                                             "BeginVirtualHost v.test\n"
                                             "DocumentRoot ${DIR}/www\n" +
                                             c.host_setting + "\nEndVirtualHost\n")));
        std::optional<int> port = c.port_shown ? std::optional<int>(7) : std::nullopt;
        EXPECT_EQ(fetch(server.port(), request_with_host("/missing", "v.test:7")), error_response(404, "v.test", port));
    }
}

TEST(ErrorPage, BadRequestPageFollowsTheRootSetting) {
    TempDir dir;
    DorvServer server(dir);
    // A virtual host for the machine's own name must not change the 400 page.
    ASSERT_TRUE(
        server.start(site_config("HidePort\n"
                                 "BeginVirtualHost " +
                                 machine_hostname() + "\nShowPort\nEndVirtualHost\n")));
    EXPECT_EQ(fetch(server.port(), "GET / HTTP/9.9\r\nHost: other.test:5\r\n\r\n"),
              error_response(400, machine_hostname(), std::nullopt));
}

TEST(ErrorPage, NoRuleForTheDirectoryGives403) {
    TempDir dir;
    dir.write("www/a.txt", "a");
    DorvServer server(dir);
    ASSERT_TRUE(server.start("Listen ${PORT}\nDocumentRoot ${DIR}/www\n"));
    EXPECT_EQ(fetch(server.port(), request_with_host("/a.txt", "h.test")), error_response(403, "h.test", 80));
}

}  // namespace
}  // namespace dorv::e2e
