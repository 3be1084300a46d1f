// The request target's clean-up and decoding, seen through which file the
// server sends back.
#include <gtest/gtest.h>

#include "dorv_expect.h"
#include "dorv_harness.h"

namespace dorv::e2e {
namespace {

class PathTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir.write("www/x.txt", "x");
        dir.write("www/a/b/d.txt", "abd");
        dir.write("www/a/c.txt", "ac");
        dir.write("www/ab", "ab");
        dir.write("www/b", "b");
        dir.write("www/q?z", "q?z");
        dir.write("www/sp ace", "space");
        // Outside the document root: must never come back.
        dir.write("secret.txt", "SECRET");
        ASSERT_TRUE(server.start(site_config()));
    }

    Response get_target(std::string_view target) { return get(server.port(), target); }

    TempDir dir;
    DorvServer server{dir};
};

TEST_F(PathTest, TargetsAreCleanedUpAndDecodedBeforeTheFileIsChosen) {
    struct Case {
        std::string target;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"/x.txt", "x"},
        {"//x.txt", "x"},
        {"/./x.txt", "x"},
        {"/a//b/./c/../d.txt", "abd"},
        {"/a/b/../c.txt", "ac"},
        {"/../x.txt", "x"},
        {"/a/../../../x.txt", "x"},
        {"/%2e%2e/x.txt", "x"},
        {"/a/%2E%2E/x.txt", "x"},
        {"/a%2Fb%2Fd.txt", "abd"},
        {"/a%2F%2Fb/d.txt", "abd"},  // the decoded "//" stays; the file system takes it
        {"/a%5Cb", "ab"},            // a decoded backslash is dropped
        {"/a\\b", "ab"},             // so is a literal one
        {"/a%zzb", "ab"},            // a pair that is no hex decodes to NUL: nothing
        {"/x.tx%74", "x"},
        {"/sp%20ace", "space"},
        {"/x.txt?q=1", "x"},
        {"/x.txt?", "x"},
        {"/x.txt?a=%41", "x"},
        {"/q%3Fz", "q?z"},  // a decoded "?" stays in the path
        // Dot segments in the query are the query's: they never reach the path.
        {"/x.txt?a/../b", "x"},
        {"/x.txt?/../../b", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = get_target(c.target);
        EXPECT_EQ(r.status(), 200) << r.status_line;
        EXPECT_EQ(r.body, c.body);
    }
}

TEST_F(PathTest, NoTargetClimbsOutOfTheDocumentRoot) {
    const std::vector<std::string> targets = {
        "/../secret.txt",       "/a/../../secret.txt", "/%2e%2e/secret.txt",
        "/%2E%2E%2Fsecret.txt", "/.%2e/secret.txt",    "/a/%2e%2e/%2e%2e/secret.txt",
        "/..%5csecret.txt",     "/..\\secret.txt",     "/%252e%252e/secret.txt",
    };
    for (const auto& target : targets) {
        SCOPED_TRACE(target);
        auto raw = fetch(server.port(), make_request("GET", target, {{"Host", local_host(server.port())}}));
        EXPECT_EQ(raw.find("SECRET"), std::string::npos) << raw;
        EXPECT_EQ(parse_response(raw).status(), 404);
    }
}

}  // namespace
}  // namespace dorv::e2e
