// Index files: the first of the list that opens is served, without
// Last-Modified; a virtual host without a list of its own uses the root's;
// the access rules hold for index files and readmes by their own paths.
#include <gtest/gtest.h>

#include "dorv_expect.h"
#include "dorv_harness.h"

namespace dorv::e2e {
namespace {

class IndexTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir.write("www/both/index.html", "<p>html</p>");
        dir.write("www/both/index.htm", "<p>htm</p>");
        dir.write("www/htm-only/index.htm", "<p>htm only</p>");
        dir.write("www/none/other.txt", "other");
        dir.write("www/home/index.html", "<p>home html</p>");
        dir.write("www/home/home.txt", "home text");
        ASSERT_TRUE(
            server.start(site_config("DirectoryIndex missing.html index.html index.htm\n"
                                     "MIMEType .html text/html\n"
                                     "MIMEType .htm text/x-htm\n"
                                     "MIMEType .txt text/plain\n"
                                     "BeginVirtualHost inherit.test\n"
                                     "DocumentRoot ${DIR}/www\n"
                                     "EndVirtualHost\n"
                                     "BeginVirtualHost own.test\n"
                                     "DocumentRoot ${DIR}/www\n"
                                     "DirectoryIndex home.txt\n"
                                     "EndVirtualHost\n")));
    }

    std::string get_with_host(std::string_view target, const std::string& host,
                              const std::vector<std::pair<std::string, std::string>>& extra = {}) {
        std::vector<std::pair<std::string, std::string>> headers{{"Host", host}};
        headers.insert(headers.end(), extra.begin(), extra.end());
        return fetch(server.port(), make_request("GET", target, headers));
    }

    TempDir dir;
    DorvServer server{dir};
};

TEST_F(IndexTest, FirstIndexThatOpensIsServedWithoutLastModified) {
    // Even a far-future If-Modified-Since gets the whole file.
    const std::vector<std::pair<std::string, std::string>> since{
        {"If-Modified-Since", http_date(time(nullptr) + 86400)}};
    for (const std::string host : {"root.test", "inherit.test"}) {
        SCOPED_TRACE(host);
        EXPECT_EQ(get_with_host("/both/", host, since), file_response("text/html", "<p>html</p>", 0));
        EXPECT_EQ(get_with_host("/htm-only/", host), file_response("text/x-htm", "<p>htm only</p>", 0));
        auto listing = parse_response(get_with_host("/none/", host));
        EXPECT_EQ(listing.status(), 200);
        EXPECT_NE(listing.body.find("Index of /none/"), std::string::npos);
    }
}

TEST_F(IndexTest, AHostWithItsOwnListUsesOnlyThatList) {
    EXPECT_EQ(get_with_host("/home/", "own.test"), file_response("text/plain", "home text", 0));
    auto r = parse_response(get_with_host("/both/", "own.test"));
    EXPECT_EQ(r.status(), 200);
    EXPECT_NE(r.body.find("Index of /both/"), std::string::npos) << r.body;
}

// A Deny on a file holds when the file would be the directory's index or
// its readme: a denied index name is passed over like a missing one, and a
// denied readme is not shown (it is listed as an ordinary entry).
TEST(IndexAccess, DeniedIndexFilesAndReadmesAreNotServed) {
    TempDir dir;
    dir.write("www/idx/hidden.html", "<p>hidden</p>");
    dir.write("www/idx/other.txt", "o");
    dir.write("www/next/hidden.html", "<p>hidden too</p>");
    dir.write("www/next/index.htm", "<p>next</p>");
    dir.write("www/notes/hidden.html", "<p>hidden readme</p>");
    dir.write("www/notes/NOTES", "shown notes");
    DorvServer server(dir);
    ASSERT_TRUE(
        server.start(site_config("DirectoryIndex index.html hidden.html index.htm\n"
                                 "ReadmeFile hidden.html NOTES\n"
                                 "MIMEType .html text/html\n"
                                 "MIMEType .htm text/x-htm\n"
                                 "MIMEType .txt text/plain\n"
                                 "Icon all /i/generic.png\n"
                                 "Icon text/* /i/text.png\n"
                                 "Icon misc/parent /i/back.png\n"
                                 "BeginDirectory ${DIR}/www/idx/hidden.html\nDeny all\nEndDirectory\n"
                                 "BeginDirectory ${DIR}/www/next/hidden.html\nDeny all\nEndDirectory\n"
                                 "BeginDirectory ${DIR}/www/notes//hidden.html\nDeny all\nEndDirectory\n")));
    const std::string host = local_host(server.port());
    auto ask = [&](std::string_view target) {
        return fetch(server.port(), make_request("GET", target, {{"Host", host}}));
    };
    EXPECT_EQ(parse_response(ask("/idx/hidden.html")).status(), 403);
    // No other index name opens: the listing, without the readme.
    const ListingRow parent{"../", "", "/i/back.png", "", ""};
    EXPECT_EQ(ask("/idx/"), file_response("text/html",
                                          listing_page("/idx/",
                                                       {parent,
                                                        {"hidden.html", "", "/i/text.png", "text/html", "13"},
                                                        {"other.txt", "", "/i/text.png", "text/plain", "1"}},
                                                       std::nullopt, "127.0.0.1", server.port()),
                                          0));
    // The next index name that opens is served.
    EXPECT_EQ(ask("/next/"), file_response("text/x-htm", "<p>next</p>", 0));
    // The next readme name met is shown instead.
    EXPECT_EQ(ask("/notes/"),
              file_response("text/html",
                            listing_page("/notes/", {parent, {"hidden.html", "", "/i/text.png", "text/html", "20"}},
                                         std::string("shown notes"), "127.0.0.1", server.port()),
                            0));
}

}  // namespace
}  // namespace dorv::e2e
