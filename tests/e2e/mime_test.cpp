// Content types chosen from the file's extension and the MIMEType tables.
#include <gtest/gtest.h>

#include "dorv_harness.h"

namespace dorv::e2e {
namespace {

class MimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const std::string name : {"page.html", "PAGE.HTML", "notes.txt", "style.css", "data.bin", "arch.tar.gz",
                                       "README", ".profile", "a.d/file", "dot."})
            dir.write("www/" + name, "content of " + name);
    }

    void expect_types(const std::vector<std::pair<std::string, std::string>>& cases, const std::string& host = "") {
        for (const auto& [target, type] : cases) {
            SCOPED_TRACE(target);
            std::vector<std::pair<std::string, std::string>> headers;
            if (!host.empty()) headers.emplace_back("Host", host);
            auto r = parse_response(fetch(server.port(), make_request("GET", target, headers)));
            EXPECT_EQ(r.status(), 200) << r.status_line;
            EXPECT_EQ(r.header("Content-Type").value_or("(none)"), type);
        }
    }

    TempDir dir;
    DorvServer server{dir};
};

TEST_F(MimeTest, TheLastApplyingEntryWinsAndNamesWithoutExtensionAreOctetStream) {
    ASSERT_TRUE(
        server.start(site_config("MIMEType all application/x-anything\n"
                                 "MIMEType .html text/html\n"
                                 "MIMEType *.txt text/first\n"
                                 "MIMEType .txt text/plain\n"
                                 "MIMEType .g? application/gzip\n"
                                 "MIMEType .profile text/x-profile\n"
                                 "MIMEType ? text/x-dot\n")));
    expect_types({
        {"/page.html", "text/html"},
        {"/PAGE.HTML", "application/x-anything"},  // case-sensitive: only "all" applies
        {"/notes.txt", "text/plain"},              // both .txt entries apply; the last wins
        {"/style.css", "application/x-anything"},
        {"/arch.tar.gz", "application/gzip"},  // the extension starts at the last dot
        {"/.profile", "text/x-profile"},
        {"/dot.", "text/x-dot"},                    // the extension "." is one character
        {"/README", "application/octet-stream"},    // no extension: not even "all" applies
        {"/a.d/file", "application/octet-stream"},  // the dot is in a directory name
    });
}

TEST_F(MimeTest, WithoutAnyEntryEveryFileIsOctetStream) {
    ASSERT_TRUE(server.start(site_config()));
    expect_types({{"/page.html", "application/octet-stream"}, {"/README", "application/octet-stream"}});
}

TEST_F(MimeTest, AHostTableIsSearchedBeforeTheRootTable) {
    ASSERT_TRUE(
        server.start(site_config("MIMEType .txt text/plain\n"
                                 "MIMEType .css text/css\n"
                                 "BeginVirtualHost v.test\n"
                                 "DocumentRoot ${DIR}/www\n"
                                 "MIMEType .txt text/x-host\n"
                                 "EndVirtualHost\n"
                                 "BeginVirtualHost all.test\n"
                                 "DocumentRoot ${DIR}/www\n"
                                 "MIMEType all text/x-all\n"
                                 "EndVirtualHost\n")));
    expect_types({{"/notes.txt", "text/x-host"},
                  {"/style.css", "text/css"},  // nothing in the host applied
                  {"/data.bin", "application/octet-stream"}},
                 "v.test");
    // "all" in the host applies to every extension: the root is never asked.
    expect_types({{"/style.css", "text/x-all"}, {"/README", "application/octet-stream"}}, "all.test");
    expect_types({{"/notes.txt", "text/plain"}}, "other.test");
}

}  // namespace
}  // namespace dorv::e2e
