// Virtual-host selection and the Allow/Deny decision.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

#include "dv_config.h"

namespace {

// Sets up the root entry and a few virtual hosts by hand; the texts are
// literals that the queries only read.
class AccessTest : public testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear() {
        config.vhost_count = 0;
        config.root.dir_count = 0;
        for (int i = 0; i < kHosts; ++i) config.vhosts[i].dir_count = 0;
    }
    static dv_config_entry& add_host(const char* name, int port) {
        dv_config_entry& e = config.vhosts[config.vhost_count++];
        e.name = const_cast<char*>(name);
        e.port = port;
        return e;
    }
    static void rule(dv_config_entry& e, DV_DIR_TYPE type, const char* dir, const char* who = "all") {
        e.dirs[e.dir_count++] = dv_dir_entry{const_cast<char*>(who), const_cast<char*>(dir), type};
    }
    static bool allowed(const char* path, dv_config_entry& e) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return dv_permission_allowed(path, addr, dv_http_request{}, &e);
    }
    static constexpr int kHosts = 4;
};

TEST_F(AccessTest, NoVirtualHostsGiveRoot) {
    for (const char* name : {"localhost", "", "example.com"})
        for (int port : {80, 443, 0, -1}) EXPECT_EQ(dv_vhost_match(name, port), &config.root);
}

TEST_F(AccessTest, FirstMatchingSectionWins) {
    dv_config_entry& any = add_host("example.com", -1);
    add_host("example.com", 443);  // shadowed by the section before it
    EXPECT_EQ(dv_vhost_match("example.com", 80), &any);
    EXPECT_EQ(dv_vhost_match("example.com", 443), &any);
}

TEST_F(AccessTest, PortSectionBeforePortlessOne) {
    dv_config_entry& tls = add_host("example.com", 443);
    dv_config_entry& any = add_host("example.com", -1);
    dv_config_entry& other = add_host("other.org", 8080);
    EXPECT_EQ(dv_vhost_match("example.com", 443), &tls);
    EXPECT_EQ(dv_vhost_match("example.com", 80), &any);
    EXPECT_EQ(dv_vhost_match("other.org", 8080), &other);
    EXPECT_EQ(dv_vhost_match("other.org", 80), &config.root);
}

TEST_F(AccessTest, HostNamesAreWholeAndCaseSensitive) {
    add_host("example.com", -1);
    for (const char* name : {"EXAMPLE.COM", "Example.com", "example.co", "example.com.", "www.example.com", ""})
        EXPECT_EQ(dv_vhost_match(name, 80), &config.root) << name;
}

TEST_F(AccessTest, RuleCoverage) {
    rule(config.root, DV_DIR_ALLOW, "/srv/www/");
    struct Case {
        const char* path;
        bool covered;
    };
    const Case cases[] = {
        {"/srv/www", true},
        {"/srv/www/", true},
        {"/srv/www/a/b", true},
        {"/srv/wwwx", false},
        {"/srv", false},
        {"/srv/ww", false},
        {"/SRV/www/a", false},
        {"", false},
        {"/srv/www/../etc/passwd", true},  // textual: paths are not normalised
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(allowed(c.path, config.root), c.covered);
    }
}

// A run of "/" counts as one "/", in the path and in the rule, so that a
// "//" made by percent-decoding ("/%2fprivate/") cannot lead around a Deny.
TEST_F(AccessTest, RunsOfSlashesCannotDodgeARule) {
    rule(config.root, DV_DIR_ALLOW, "/srv/www/");
    rule(config.root, DV_DIR_DENY, "/srv/www/private/");
    struct Case {
        const char* path;
        bool allowed;
    };
    const Case cases[] = {
        {"/srv/www//private/secret.txt", false},
        {"/srv/www///private/secret.txt", false},
        {"/srv//www/private/secret.txt", false},
        {"//srv/www/private/x", false},
        {"/srv/www/private//x", false},
        {"/srv/www//private", false},
        {"/srv/www//private//", false},
        {"/srv/www//privatex", true},
        {"/srv/www//public/x", true},
        {"/srv/www//", true},
        {"/srv//wwwx/private/x", false},  // covered by no rule at all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(allowed(c.path, config.root), c.allowed);
    }
    // The same holds for a rule whose directory was written with a "//".
    config.root.dir_count = 0;
    rule(config.root, DV_DIR_ALLOW, "/srv//www/");
    EXPECT_TRUE(allowed("/srv/www/a", config.root));
    EXPECT_TRUE(allowed("/srv/www", config.root));
    EXPECT_FALSE(allowed("/srv/wwwa", config.root));
}

TEST_F(AccessTest, LastCoveringAllRuleDecides) {
    rule(config.root, DV_DIR_ALLOW, "/srv/www/");
    rule(config.root, DV_DIR_DENY, "/srv/www/private/");
    EXPECT_FALSE(allowed("/srv/www/private/x", config.root));
    EXPECT_FALSE(allowed("/srv/www/private", config.root));
    EXPECT_TRUE(allowed("/srv/www/x", config.root));

    config.root.dir_count = 0;
    rule(config.root, DV_DIR_DENY, "/srv/www/private/");
    rule(config.root, DV_DIR_ALLOW, "/srv/www/");
    EXPECT_TRUE(allowed("/srv/www/private/x", config.root));
    EXPECT_TRUE(allowed("/srv/www/x", config.root));
}

TEST_F(AccessTest, NoRulesRefuseEverything) {
    dv_config_entry& host = add_host("example.com", -1);
    for (const char* path : {"/", "/srv/www/index.html", ""}) {
        EXPECT_FALSE(allowed(path, config.root)) << path;
        EXPECT_FALSE(allowed(path, host)) << path;
    }
}

TEST_F(AccessTest, HostRulesShadowRootRules) {
    rule(config.root, DV_DIR_ALLOW, "/");
    dv_config_entry& host = add_host("example.com", -1);
    rule(host, DV_DIR_ALLOW, "/srv/site/", "127.0.0.1");  // not "all": covers but decides nothing
    rule(host, DV_DIR_DENY, "/srv/closed/");
    EXPECT_FALSE(allowed("/srv/site/index.html", host));
    EXPECT_FALSE(allowed("/srv/closed/x", host));
    // No host rule covers these, so the root entry's Allow applies.
    EXPECT_TRUE(allowed("/srv/open/x", host));
    EXPECT_TRUE(allowed("/srv/sitex", host));
    // The root entry on its own never looks at a host's rules.
    EXPECT_TRUE(allowed("/srv/closed/x", config.root));
}

TEST_F(AccessTest, RootRuleForSlashCoversEveryAbsolutePath) {
    rule(config.root, DV_DIR_ALLOW, "/");
    EXPECT_TRUE(allowed("/", config.root));
    EXPECT_TRUE(allowed("/anything/at/all", config.root));
    EXPECT_TRUE(allowed("", config.root));  // "/" without its slash
    EXPECT_FALSE(allowed("relative/path", config.root));
}

TEST_F(AccessTest, ClientAddressAndRequestDoNotMatter) {
    rule(config.root, DV_DIR_ALLOW, "/srv/www/");
    rule(config.root, DV_DIR_DENY, "/srv/www/x/", "10.0.0.1");
    char method[] = "GET", path[] = "/x/", version[] = "HTTP/1.1";
    for (const char* ip : {"127.0.0.1", "10.0.0.1", "192.168.1.9"}) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(40000);
        inet_pton(AF_INET, ip, &addr.sin_addr);
        const dv_http_request empty{};
        const dv_http_request get{method, path, nullptr, version, nullptr, nullptr};
        for (const dv_http_request& req : {empty, get}) {
            EXPECT_TRUE(dv_permission_allowed("/srv/www/x/y", addr, req, &config.root)) << ip;
            EXPECT_FALSE(dv_permission_allowed("/srv/other", addr, req, &config.root)) << ip;
        }
    }
}

}  // namespace
