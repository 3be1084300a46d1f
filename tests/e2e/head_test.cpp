// HEAD: the status line and headers that GET would get, and no body.
#include <gtest/gtest.h>

#include "dorv_expect.h"
#include "dorv_harness.h"

namespace dorv::e2e {
namespace {

// Fixed so that the If-Modified-Since case gets its 304 and the expected Last-Modified is known.
constexpr time_t kMtime = 1700000000;

TEST(Head, SameHeadAsGetAndNoBody) {
    TempDir dir;
    dir.write("www/file.txt", "some file content\n");
    dir.set_mtime("www/file.txt", kMtime);
    dir.write("www/dir/entry", "e");
    DorvServer server(dir);
    ASSERT_TRUE(server.start(site_config("MIMEType .txt text/plain\n")));
    struct Case {
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    };
    const std::vector<Case> cases = {
        {"/file.txt", {}, 200},
        {"/dir/", {}, 200},
        {"/dir", {}, 301},
        {"/missing", {}, 404},
        {"/file.txt", {{"If-Modified-Since", http_date(kMtime)}}, 304},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto headers = c.headers;
        // The Host value needs the port, known once the server runs, so it is added to a copy of
        // the case's headers.
        headers.insert(headers.begin(), {"Host", local_host(server.port())});
        auto got = parse_response(fetch(server.port(), make_request("GET", c.target, headers)));
        // Fatal on purpose: if both methods got the same wrong answer, the comparison of heads
        // below would still pass.
        ASSERT_EQ(got.status(), c.status);
        // Read as raw bytes, since equality with the head of the GET then also proves that nothing
        // follows the blank line.
        auto head = round_trip(server.port(), make_request("HEAD", c.target, headers));
        EXPECT_TRUE(head.closed);
        EXPECT_EQ(head.bytes, got.head);
    }
    // The HEAD of an error page still announces the page's length.
    EXPECT_EQ(fetch(server.port(), make_request("HEAD", "/missing", {{"Host", "h.test"}})),
              error_response(404, "h.test", 80, kSignature, /*head_only=*/true));
}

TEST(Head, CurlSeesTheHeadersOfTheFile) {
    TempDir dir;
    dir.write("www/file.txt", "some file content\n");
    dir.set_mtime("www/file.txt", kMtime);
    DorvServer server(dir);
    ASSERT_TRUE(server.start(site_config("MIMEType .txt text/plain\n")));
    // With -I curl sends HEAD and prints the headers it receives.
    auto r = curl({"-I", "http://" + local_host(server.port()) + "/file.txt"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // The Date changes with each run, so its line is taken out before the rest is compared as a
    // whole.
    EXPECT_TRUE(take_date_line(r.out)) << r.out;
    // The content is still passed in, because the headers must describe the full file although
    // none of it is sent.
    EXPECT_EQ(r.out, file_response("text/plain", "some file content\n", kMtime, kSignature,
                                   /*head_only=*/true));
}

}  // namespace
}  // namespace dorv::e2e
