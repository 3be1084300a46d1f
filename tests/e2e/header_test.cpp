// Header [always] NAME VALUE: headers of the configuration on files,
// listings, redirects and 304s under a directory section or a host, the
// last covering section's list as a whole, error pages only with always,
// and refused names and values.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dorv_expect.h"
#include "dorv_harness.h"

namespace dorv::e2e {
namespace {

using ::testing::HasSubstr;

// Fixed so that the If-Modified-Since case can send exactly the file's own date, on which the
// expected 304 rests.
constexpr time_t kMtime = 1700000000;

TEST(Header, SectionsAndHostsAddTheirListsAndErrorPagesOnlyTheAlwaysOnes) {
    TempDir dir;
    dir.write("www/a.txt", "alpha\n");
    dir.set_mtime("www/a.txt", kMtime);
    dir.write("www/sub/b.txt", "beta\n");
    DorvServer server(dir);
    // The lists can be told apart by what they hold: the outer section has one plain and one
    // always header, the inner section one plain header with another value for the same name, and
    // the virtual host a name used nowhere else.
    ASSERT_TRUE(
        server.start("Listen ${PORT}\nDocumentRoot ${DIR}/www\n"
                     "BeginDirectory ${DIR}/www\nAllow all\n"
                     "Header Cache-Control \"max-age=60\"\nHeader always X-Frame-Options DENY\n"
                     "EndDirectory\n"
                     "BeginDirectory ${DIR}/www/sub\nHeader Cache-Control no-store\nEndDirectory\n"
                     "BeginVirtualHost h.test\nDocumentRoot ${DIR}/www\nHeader X-Host h\nEndVirtualHost\n"));
    const std::string host = local_host(server.port());
    struct Case {
        std::string request;
        int status;
        // An empty optional means that the header must be absent, not that it goes unchecked.
        std::optional<std::string> cache_control;
        std::optional<std::string> frame_options;
        std::optional<std::string> x_host;
    };
    // Both sections cover /sub/b.txt, yet it expects no-store and no X-Frame-Options, so even the
    // outer always header is not inherited. /sub/none then expects neither: no-store is not marked
    // always, and DENY belongs to the outer list. The same a.txt asked for under h.test expects
    // X-Host alone.
    const std::vector<Case> cases = {
        {make_request("GET", "/a.txt", {{"Host", host}}), 200, "max-age=60", "DENY", {}},
        {make_request("HEAD", "/a.txt", {{"Host", host}}), 200, "max-age=60", "DENY", {}},
        {make_request("GET", "/a.txt", {{"Host", host}, {"If-Modified-Since", http_date(kMtime)}}),
         304,
         "max-age=60",
         "DENY",
         {}},
        {make_request("GET", "/", {{"Host", host}}), 200, "max-age=60", "DENY", {}},  // a listing
        // The deeper section comes later: its list alone applies.
        {make_request("GET", "/sub", {{"Host", host}}), 301, "no-store", {}, {}},
        {make_request("GET", "/sub/b.txt", {{"Host", host}}), 200, "no-store", {}, {}},
        {make_request("GET", "/sub/", {{"Host", host}}), 200, "no-store", {}, {}},
        // Error pages: only what is marked always.
        {make_request("GET", "/missing", {{"Host", host}}), 404, {}, "DENY", {}},
        {make_request("DELETE", "/a.txt", {{"Host", host}}), 405, {}, "DENY", {}},
        {make_request("GET", "/sub/none", {{"Host", host}}), 404, {}, {}, {}},
        // A host's own list.
        {make_request("GET", "/a.txt", {{"Host", "h.test"}}), 200, {}, {}, "h"},
    };
    for (const Case& c : cases) {
        const Response r = parse_response(fetch(server.port(), c.request));
        EXPECT_EQ(r.status(), c.status) << c.request;
        EXPECT_EQ(r.header("Cache-Control"), c.cache_control) << c.request;
        EXPECT_EQ(r.header("X-Frame-Options"), c.frame_options) << c.request;
        EXPECT_EQ(r.header("X-Host"), c.x_host) << c.request;
    }
    // The configured lines follow the server's own, just before the close.
    const std::vector<std::string> names = get(server.port(), "/a.txt").header_names();
    // Comparing the whole list pins the order and shows up extra headers, which the lookups by
    // name above cannot do. The two configured lines stand in the order of the configuration.
    EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Server", "Content-Length", "Last-Modified",
                                               "Cache-Control", "X-Frame-Options", "Connection"}));
}

TEST(Header, RefusedNamesAndValuesAreLineNumberedErrors) {
    TempDir dir;
    // The lower-case "connection" and the "always Date" line show that neither letter case nor
    // always gets round the refusal of the server's own names. In "X-A:" the colon is what makes
    // the name bad.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Header \"Bad Name\" x", "Bad header name at line 2"},
        {"Header X-A: x", "Bad header name at line 2"},
        {"Header Content-Length 5", "Header written by the server at line 2"},
        {"Header connection keep-alive", "Header written by the server at line 2"},
        {"Header always Date x", "Header written by the server at line 2"},
        {"Header Server x", "Header written by the server at line 2"},
        {"Header Transfer-Encoding chunked", "Header written by the server at line 2"},
        {"Header Content-Range x", "Header written by the server at line 2"},
        {"Header X-A", "Missing header value at line 2"},
        {"Header", "Missing header name at line 2"},
        {"Header X-A b c", "Too many arguments at line 2"},
    };
    for (const auto& [line, message] : cases) {
        dir.write("dorv.conf", "Listen 0\n" + line + "\n");
        const ProcessResult r = run_dorv({"-C", dir / "dorv.conf", "-v"});
        EXPECT_EQ(r.exit_status, 1) << line;
        EXPECT_THAT(r.err, HasSubstr(message)) << line;
    }
}

}  // namespace
}  // namespace dorv::e2e
