// ETag on|off: files and index pages carry a strong entity tag; If-None-Match
// (weak comparison, before If-Modified-Since) gets a 304 that carries it,
// If-Range takes it; curl's --etag-save and --etag-compare revalidate.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dorv_expect.h"
#include "dorv_harness.h"

namespace dorv::e2e {
namespace {

using ::testing::HasSubstr;

// A fixed time, so that the tests can write the expected Last-Modified value and build request
// dates just before it or equal to it.
constexpr time_t kMtime = 1700000000;

// Each test gets its own directory and server. Starting is left to the test, since the
// configuration differs between them and one test needs no running server at all.
class Etag : public ::testing::Test {
protected:
    void SetUp() override {
        dir.write("www/a.txt", "alpha\n");
        // The time is set after the write, because writing the file would move it to the present
        // again.
        dir.set_mtime("www/a.txt", kMtime);
        dir.write("www/index.html", "<p>home</p>\n");
        dir.set_mtime("www/index.html", kMtime);
    }
    ::testing::AssertionResult start(std::string_view extra = "ETag on\n") {
        // An argument replaces the default rather than adding to it: a test that passes its own
        // lines has no ETag line unless it writes one.
        return server.start(site_config("MIMEType .txt text/plain\nDirectoryIndex index.html\n" + std::string(extra)));
    }
    Response ask(std::string_view target, const HeaderList& headers = {}) {
        return get(server.port(), target, headers);
    }

    TempDir dir;
    // Declared after dir because it is built from it: members are initialised in this order and
    // destroyed in reverse, so the directory outlives the server.
    DorvServer server{dir};
};

TEST_F(Etag, CurlRevalidatesWithTheSavedTagAndAChangedFileGetsANewOne) {
    ASSERT_TRUE(start());
    const std::string url = "http://" + local_host(server.port()) + "/a.txt";
    const std::string saved = dir / "etag";
    ProcessResult r = curl({"--etag-save", saved, "-o", dir / "body", url});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::string tag = lines_of(dir.read("etag")).at(0);
    // The middle field is the file's size: "alpha\n" has 6 bytes.
    EXPECT_THAT(tag, ::testing::MatchesRegex(R"("[0-9a-f]+-6-[0-9a-f]+")"));
    EXPECT_EQ(ask("/a.txt").header("ETag"), tag);

    r = curl({"-s", "-o", "/dev/null", "-w", "%{http_code}", "--etag-compare", saved, url});
    EXPECT_EQ(r.out, "304");
    // The 304 carries the tag, and nothing of the body.
    const Response not_modified = ask("/a.txt", {{"If-None-Match", tag}});
    EXPECT_EQ(not_modified.status(), 304);
    EXPECT_EQ(not_modified.header("ETag"), tag);
    // The whole list is compared, so one header more, such as a Content-Length, or another order
    // fails the test.
    EXPECT_EQ(not_modified.header_names(), (std::vector<std::string>{"Server", "ETag", "Connection"}));

    // With no set_mtime after it the file keeps the time of this write. Both bodies have 6 bytes,
    // so the size field cannot tell them apart and another part of the tag has to change.
    dir.write("www/a.txt", "beta!\n");  // the same size, another time
    r = curl({"-s", "-o", "/dev/null", "-w", "%{http_code}", "--etag-compare", saved, url});
    EXPECT_EQ(r.out, "200");
    const Response changed = ask("/a.txt", {{"If-None-Match", tag}});
    EXPECT_EQ(changed.status(), 200);
    EXPECT_EQ(changed.body, "beta!\n");
    EXPECT_NE(changed.header("ETag"), tag);
}

TEST_F(Etag, IfNoneMatchDecidesBeforeIfModifiedSinceBothWays) {
    ASSERT_TRUE(start());
    const std::string tag = ask("/a.txt").header("ETag").value_or("");
    // A missing header became an empty string above. Stopping here keeps the cases below from
    // being built on an empty tag.
    ASSERT_FALSE(tag.empty());
    struct Case {
        HeaderList headers;
        int status;
    };
    const std::vector<Case> cases = {
        // The tag matches; the date alone would send the file.
        {{{"If-None-Match", tag}, {"If-Modified-Since", http_date(kMtime - 100)}}, 304},
        // The tag does not match; the date alone would say not modified.
        {{{"If-None-Match", "\"other\""}, {"If-Modified-Since", http_date(kMtime)}}, 200},
        {{{"If-None-Match", "W/" + tag}}, 304},  // weak comparison on GET
        {{{"If-None-Match", "*"}}, 304},
        {{{"If-None-Match", "\"x\", " + tag}}, 304},
        {{{"If-None-Match", "\"x\""}, {"If-None-Match", tag}}, 304},  // two lines are one list
        {{{"If-Modified-Since", http_date(kMtime)}}, 304},            // without a tag, the date
    };
    for (const Case& c : cases) {
        const Response r = ask("/a.txt", c.headers);
        EXPECT_EQ(r.status(), c.status) << c.headers.front().second;
        // The body is checked too: a 304 with the right status but with the file behind it would
        // fail.
        EXPECT_EQ(r.body, c.status == 200 ? "alpha\n" : "") << c.headers.front().second;
    }
}

TEST_F(Etag, IfRangeTakesTheTagByStrongComparison) {
    ASSERT_TRUE(start());
    const std::string tag = ask("/a.txt").header("ETag").value_or("");
    struct Case {
        std::string if_range;
        int status;
        std::string body;
    };
    // Positions count from 0 and include both ends, so bytes 2-3 of "alpha\n" are "ph". A
    // condition that fails is no error: the Range is dropped and the whole file comes with 200.
    // The weak form fails here although If-None-Match accepts it.
    const std::vector<Case> cases = {
        {tag, 206, "ph"},
        {"W/" + tag, 200, "alpha\n"},
        {"\"other\"", 200, "alpha\n"},
        {http_date(kMtime), 206, "ph"},
    };
    for (const Case& c : cases) {
        const Response r = ask("/a.txt", {{"Range", "bytes=2-3"}, {"If-Range", c.if_range}});
        EXPECT_EQ(r.status(), c.status) << c.if_range;
        EXPECT_EQ(r.body, c.body) << c.if_range;
    }
}

TEST_F(Etag, AnIndexPageCarriesItsFilesValidatorsSoThatSlashRevalidates) {
    ASSERT_TRUE(start());
    const Response index = ask("/");
    EXPECT_EQ(index.body, "<p>home</p>\n");
    EXPECT_EQ(index.header("Last-Modified"), http_date(kMtime));
    const std::string tag = index.header("ETag").value_or("");
    ASSERT_FALSE(tag.empty());
    // Each validator is sent alone here and on the next line, so neither can hide that the other
    // does not work.
    EXPECT_EQ(ask("/", {{"If-None-Match", tag}}).status(), 304);
    EXPECT_EQ(ask("/", {{"If-Modified-Since", http_date(kMtime)}}).status(), 304);
}

TEST_F(Etag, OffByDefaultAndPerHost) {
    // Both hosts serve the same directory, so a difference between their answers comes from the
    // ETag line of the virtual host.
    ASSERT_TRUE(start("BeginVirtualHost tagged.test\nDocumentRoot ${DIR}/www\nETag on\nEndVirtualHost\n"));
    // The main host: no tag, If-None-Match not looked at, the index page
    // without its time, as always.
    const Response plain = ask("/a.txt", {{"If-None-Match", "*"}});
    EXPECT_EQ(plain.status(), 200);
    EXPECT_FALSE(plain.header("ETag"));
    EXPECT_FALSE(ask("/").header("Last-Modified"));
    const Response tagged =
        parse_response(fetch(server.port(), make_request("GET", "/a.txt", {{"Host", "tagged.test"}})));
    EXPECT_EQ(tagged.status(), 200);
    EXPECT_TRUE(tagged.header("ETag"));
}

TEST_F(Etag, AWordOtherThanOnOrOffIsALineNumberedError) {
    dir.write("dorv.conf", "Listen 0\nETag maybe\n");
    const ProcessResult r = run_dorv({"-C", dir / "dorv.conf", "-v"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_THAT(r.err, HasSubstr("Expected on or off at line 2"));
    dir.write("dorv.conf", "Listen 0\nETag\n");
    EXPECT_THAT(run_dorv({"-C", dir / "dorv.conf", "-v"}).err, HasSubstr("Missing argument at line 2"));
}

}  // namespace
}  // namespace dorv::e2e
