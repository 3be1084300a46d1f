// Virtual hosts: chosen by the Host header's name and port, first match
// wins, names match in any case and without a final dot, an IPv6 literal
// keeps its colons, the root entry serves everything else.
#include <gtest/gtest.h>

#include "dorv_harness.h"

namespace dorv::e2e {
namespace {

class VirtualHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each document root answers /who.txt with its own name.
        for (const std::string site : {"root", "one", "two", "portA", "portB", "dupA", "dupB", "anyA", "anyB"})
            dir.write(site + "/who.txt", site);
    }

    // Which site answered /who.txt for this Host value (nullopt: no header).
    std::string who(const std::optional<std::string>& host, int port = 0) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (host) headers.emplace_back("Host", *host);
        auto r = parse_response(fetch(port ? port : server.port(), make_request("GET", "/who.txt", headers)));
        return r.status() == 200 ? r.body : r.status_line;
    }

    TempDir dir;
    DorvServer server{dir};
};

TEST_F(VirtualHostTest, HostIsChosenByNameAndPort) {
    ASSERT_TRUE(
        server.start("Listen ${PORT} ${PORT2}\n"
                     "DocumentRoot ${DIR}/root\n"
                     "BeginDirectory ${DIR}\nAllow all\nEndDirectory\n"
                     "BeginVirtualHost one.test\nDocumentRoot ${DIR}/one\nEndVirtualHost\n"
                     "BeginVirtualHost two.test\nDocumentRoot ${DIR}/two\nEndVirtualHost\n"
                     "BeginVirtualHost [::1]:8001\nDocumentRoot ${DIR}/portA\nEndVirtualHost\n"
                     "BeginVirtualHost [::2]\nDocumentRoot ${DIR}/portB\nEndVirtualHost\n"
                     // The port named in the section is the Host header's port.
                     "BeginVirtualHost p.test:8001\nDocumentRoot ${DIR}/portA\nEndVirtualHost\n"
                     "BeginVirtualHost p.test\nDocumentRoot ${DIR}/portB\nEndVirtualHost\n"
                     // Two sections for one name: the first wins.
                     "BeginVirtualHost dup.test\nDocumentRoot ${DIR}/dupA\nEndVirtualHost\n"
                     "BeginVirtualHost dup.test\nDocumentRoot ${DIR}/dupB\nEndVirtualHost\n"
                     // A section without a port before one with: it takes every port.
                     "BeginVirtualHost any.test\nDocumentRoot ${DIR}/anyA\nEndVirtualHost\n"
                     "BeginVirtualHost any.test:8001\nDocumentRoot ${DIR}/anyB\nEndVirtualHost\n"));
    struct Case {
        std::optional<std::string> host;
        std::string site;
    };
    const std::vector<Case> cases = {
        {"one.test", "one"},       {"one.test:" + std::to_string(server.port()), "one"},
        {"two.test:1234", "two"},  {"ONE.test", "one"},
        {"one.test.", "one"},      {"TWO.test.:80", "two"},
        {"one.test..", "root"},    {"other.test", "root"},
        {"[::1]:8001", "portA"},   {"[::1]", "root"},
        {"[::2]:8001", "portB"},   {"[::2]", "portB"},
        {"[::1", "root"},          {std::nullopt, "root"},
        {"p.test:8001", "portA"},  {"p.test:8002", "portB"},
        {"p.test", "portB"},       {"dup.test", "dupA"},
        {"any.test:8001", "anyA"}, {"any.test", "anyA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host.value_or("(no Host header)"));
        EXPECT_EQ(who(c.host), c.site);
    }
    // Both listening ports serve, and the listening port plays no part.
    EXPECT_EQ(who("one.test", server.port(1)), "one");
    EXPECT_EQ(who("p.test:8001", server.port(1)), "portA");
}

TEST_F(VirtualHostTest, VirtualHostWithoutDocumentRootServesThePathItself) {
    // No fall-back on the root's document root: the request path is the
    // file-system path.
    ASSERT_TRUE(
        server.start("Listen ${PORT}\n"
                     "DocumentRoot ${DIR}/root\n"
                     "BeginDirectory ${DIR}\nAllow all\nEndDirectory\n"
                     "BeginVirtualHost bare.test\nEndVirtualHost\n"));
    auto r = parse_response(fetch(server.port(), make_request("GET", dir / "two/who.txt", {{"Host", "bare.test"}})));
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.body, "two");
    EXPECT_EQ(who("bare.test"), "HTTP/1.1 404 Not Found");
}

TEST_F(VirtualHostTest, DocumentRootSlashIsTheFileSystemRootItself) {
    // The path is "/" + nothing + the request path, so a rule written as
    // usual covers it (a doubled slash would not match the rule).
    ASSERT_TRUE(
        server.start("Listen ${PORT}\n"
                     "DocumentRoot /\n"
                     "BeginDirectory ${DIR}/one\nAllow all\nEndDirectory\n"));
    auto r = parse_response(fetch(server.port(), make_request("GET", dir / "one/who.txt")));
    EXPECT_EQ(r.status(), 200) << r.status_line;
    EXPECT_EQ(r.body, "one");
}

TEST_F(VirtualHostTest, TwoHostLinesAreABadRequest) {
    // A proxy and the server could each pick another of them (RFC 9112
    // section 3.2): neither is chosen.
    ASSERT_TRUE(
        server.start("Listen ${PORT}\n"
                     "DocumentRoot ${DIR}/root\n"
                     "BeginDirectory ${DIR}\nAllow all\nEndDirectory\n"
                     "BeginVirtualHost one.test\nDocumentRoot ${DIR}/one\nEndVirtualHost\n"));
    const std::vector<std::vector<std::pair<std::string, std::string>>> cases = {
        {{"Host", "one.test"}, {"Host", "two.test"}},
        {{"Host", "one.test"}, {"Host", "one.test"}},
        {{"Host", "one.test"}, {"host", "one.test"}},
        {{"HOST", ""}, {"Host", "one.test"}},
        {{"Host", "a"}, {"User-Agent", "x"}, {"Host", "b"}, {"Host", "c"}},
    };
    for (const auto& headers : cases) {
        SCOPED_TRACE(headers.back().second);
        EXPECT_EQ(parse_response(fetch(server.port(), make_request("GET", "/who.txt", headers))).status(), 400);
    }
    // Every one of them was logged as a request.
    EXPECT_EQ(access_texts(server.log()).size(), cases.size());
    // Other headers that merely look alike do not count.
    auto r = parse_response(
        fetch(server.port(), make_request("GET", "/who.txt", {{"Host", "one.test"}, {"X-Host", "two.test"}})));
    EXPECT_EQ(r.body, "one");
}

}  // namespace
}  // namespace dorv::e2e
