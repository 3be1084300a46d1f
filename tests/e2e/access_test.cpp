// Allow and Deny rules as a client meets them.
#include <gtest/gtest.h>

#include "dorv_harness.h"

namespace dorv::e2e {
namespace {

class AccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir.write("www/pub.txt", "pub");
        dir.write("www/private/s.txt", "s");
        dir.write("www/private/open/o.txt", "o");
        dir.write("host/h.txt", "h");
        dir.write("host/private/hp.txt", "hp");
    }

    // target -> expected status, against a server started on `rules`.
    void expect_statuses(const std::string& config, const std::vector<std::pair<std::string, int>>& cases,
                         const std::string& host = "") {
        DorvServer server(dir);
        ASSERT_TRUE(server.start(config));
        for (const auto& [target, status] : cases) {
            SCOPED_TRACE(target);
            std::vector<std::pair<std::string, std::string>> headers;
            if (!host.empty()) headers.emplace_back("Host", host);
            auto r = parse_response(fetch(server.port(), make_request("GET", target, headers)));
            EXPECT_EQ(r.status(), status) << r.status_line;
        }
    }

    static std::string dir_rule(const std::string& path, const std::string& rule) {
        return "BeginDirectory " + path + "\n" + rule + "\nEndDirectory\n";
    }

    TempDir dir;
    const std::string base = "Listen ${PORT}\nDocumentRoot ${DIR}/www\n";
};

TEST_F(AccessTest, DenyUnderAllowRefusesTheSubdirectory) {
    expect_statuses(base + dir_rule("${DIR}/www", "Allow all") + dir_rule("${DIR}/www/private", "Deny all"),
                    {{"/pub.txt", 200},
                     {"/private/s.txt", 403},
                     {"/private/open/o.txt", 403},
                     {"/private/", 403},
                     {"/private", 403},          // refused before the redirect
                     {"/private/missing", 404},  // a missing file is 404 even where denied
                     {"/%70rivate/s.txt", 403},
                     {"//private//s.txt", 403}});
}

TEST_F(AccessTest, TheLastCoveringRuleDecidesNotTheLongestDirectory) {
    // Deny first, then Allow for the parent: the later Allow wins.
    expect_statuses(base + dir_rule("${DIR}/www/private", "Deny all") + dir_rule("${DIR}/www", "Allow all"),
                    {{"/pub.txt", 200}, {"/private/s.txt", 200}});
    // Allow, Deny below it, Allow again further below.
    expect_statuses(base + dir_rule("${DIR}/www", "Allow all") + dir_rule("${DIR}/www/private", "Deny all") +
                        dir_rule("${DIR}/www/private/open/", "Allow all"),
                    {{"/private/s.txt", 403}, {"/private/open/o.txt", 200}});
}

TEST_F(AccessTest, NoCoveringRuleRefuses) {
    expect_statuses(base, {{"/pub.txt", 403}, {"/", 403}, {"/missing", 404}});
    // A rule for a sibling whose name only starts alike covers nothing here.
    expect_statuses(base + dir_rule("${DIR}/ww", "Allow all"), {{"/pub.txt", 403}});
    // A word other than "all" decides nothing.
    expect_statuses(base + dir_rule("${DIR}/www", "Allow everyone"), {{"/pub.txt", 403}});
}

TEST_F(AccessTest, VirtualHostRulesShadowTheRootRules) {
    const std::string config = base + dir_rule("${DIR}", "Allow all") +
                               "BeginVirtualHost shadow.test\n"
                               "DocumentRoot ${DIR}/host\n" +
                               // Covers the whole host without deciding for this client: the root's
                               // Allow is not asked.
                               dir_rule("${DIR}/host", "Allow 10.0.0.0/8") +
                               "EndVirtualHost\n"
                               "BeginVirtualHost fallback.test\n"
                               "DocumentRoot ${DIR}/host\n" +
                               // Covers only private/: everything else falls back on the root's rules.
                               dir_rule("${DIR}/host/private", "Deny all") + "EndVirtualHost\n";
    expect_statuses(config, {{"/h.txt", 403}, {"/private/hp.txt", 403}}, "shadow.test");
    expect_statuses(config, {{"/h.txt", 200}, {"/private/hp.txt", 403}}, "fallback.test");
    expect_statuses(config, {{"/pub.txt", 200}, {"/private/s.txt", 200}}, "other.test");
}

TEST_F(AccessTest, AddressRulesDecideForTheClientsInsideThem) {
    // The client is 127.0.0.1.
    const std::string open = base + dir_rule("${DIR}/www", "Allow all");
    expect_statuses(open + dir_rule("${DIR}/www/private", "Deny 127.0.0.1"),
                    {{"/pub.txt", 200}, {"/private/s.txt", 403}});
    expect_statuses(open + dir_rule("${DIR}/www/private", "Deny 127.0.0.2"), {{"/private/s.txt", 200}});
    expect_statuses(open + dir_rule("${DIR}/www/private", "Deny ::ffff:127.0.0.0/104"), {{"/private/s.txt", 403}});
    // Open to the LAN and ::1 only: this client is outside both.
    const std::string lan = "Deny all\nAllow 192.168.0.0/16\nAllow ::1";
    expect_statuses(open + dir_rule("${DIR}/www/private", lan), {{"/pub.txt", 200}, {"/private/s.txt", 403}});
    expect_statuses(open + dir_rule("${DIR}/www/private", lan + "\nAllow 127.0.0.0/8"), {{"/private/s.txt", 200}});
    // An address rule that does not hold for the client still covers its
    // directory: nothing decides, so the path is refused.
    expect_statuses(base + dir_rule("${DIR}/www", "Allow 10.0.0.0/8"), {{"/pub.txt", 403}});
}

}  // namespace
}  // namespace dorv::e2e
