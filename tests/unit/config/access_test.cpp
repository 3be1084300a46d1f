// Virtual-host selection and the Allow/Deny decision.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "access.h"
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

TEST_F(AccessTest, HostNamesMatchInAnyCaseWithoutTheirFinalDot) {
    dv_config_entry& any = add_host("example.com", -1);
    dv_config_entry& dotted = add_host("Two.Test.", -1);
    dv_config_entry& v6port = add_host("[::1]", 8080);
    dv_config_entry& v6 = add_host("[2001:db8::1]", -1);
    const struct {
        const char* name;
        int port;
        dv_config_entry* entry;
    } cases[] = {
        {"example.com", 80, &any},        {"EXAMPLE.COM", 80, &any},
        {"Example.Com", 8080, &any},      {"example.com.", 80, &any},
        {"EXAMPLE.COM.", 80, &any},       {"example.com..", 80, &config.root},
        {"example.co", 80, &config.root}, {"www.example.com", 80, &config.root},
        {"", 80, &config.root},           {"two.test", 80, &dotted},
        {"TWO.TEST.", 80, &dotted},       {"[::1]", 8080, &v6port},
        {"[::1]", 80, &config.root},      {"::1", 8080, &config.root},
        {"[2001:DB8::1]", 443, &v6},
    };
    for (const auto& c : cases) EXPECT_EQ(dv_vhost_match(c.name, c.port), c.entry) << c.name << ":" << c.port;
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
    rule(host, DV_DIR_ALLOW, "/srv/site/", "friends");  // neither "all" nor an address: covers, decides nothing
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

sockaddr_storage client(const char* text) {
    sockaddr_storage out{};
    if (std::strchr(text, ':') != nullptr) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(out);
        v6.sin6_family = AF_INET6;
        EXPECT_EQ(inet_pton(AF_INET6, text, &v6.sin6_addr), 1) << text;
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(out);
        v4.sin_family = AF_INET;
        EXPECT_EQ(inet_pton(AF_INET, text, &v4.sin_addr), 1) << text;
    }
    return out;
}

// Rules for /srv/www/, in order, and who of the clients may read below it.
TEST_F(AccessTest, AddressRulesDecideForTheClientsInsideThem) {
    struct rule_word {
        DV_DIR_TYPE type;
        const char* who;
    };
    const auto allow = [](const char* who) { return rule_word{DV_DIR_ALLOW, who}; };
    const auto deny = [](const char* who) { return rule_word{DV_DIR_DENY, who}; };
    const struct {
        std::vector<rule_word> rules;
        std::vector<const char*> allowed, refused;
    } cases[] = {
        {{allow("all"), deny("203.0.113.7")}, {"203.0.113.8", "::1"}, {"203.0.113.7"}},
        {{deny("203.0.113.7"), allow("all")}, {"203.0.113.7"}, {}},  // the last deciding rule wins
        {{allow("192.168.0.0/16")}, {"192.168.1.1"}, {"10.0.0.1", "::1"}},
        {{deny("all"), allow("192.168.0.0/16"), allow("::1")}, {"::1", "192.168.3.4"}, {"::2", "10.1.1.1"}},
        {{allow("all"), deny("2001:db8::/32")}, {"2001:db9::1", "127.0.0.1"}, {"2001:db8::5", "2001:db8:ffff::"}},
        {{allow("127.0.0.0/8")}, {"::ffff:127.0.0.1", "127.0.0.2"}, {"::1", "::ffff:10.0.0.1"}},
        {{allow("all"), deny("::ffff:127.0.0.1")}, {"127.0.0.2"}, {"127.0.0.1", "::ffff:127.0.0.1"}},
        {{allow("all"), deny("friends"), deny("203.0.113.0/33")}, {"203.0.113.7", "::1"}, {}},
        {{deny("all"), allow("::/0")}, {"2001:db8::1"}, {"127.0.0.1"}},  // no prefix spans both families
    };
    rule(config.root, DV_DIR_ALLOW, "/");
    for (const auto& c : cases) {
        dv_config_entry& host = config.vhosts[0];
        host.dir_count = 0;
        for (const rule_word& r : c.rules) rule(host, r.type, "/srv/www/", r.who);
        std::string shown;
        for (const rule_word& r : c.rules)
            shown += std::string(r.type == DV_DIR_ALLOW ? "Allow " : "Deny ") + r.who + "; ";
        for (const char* ip : c.allowed)
            EXPECT_TRUE(dv::access_allowed("/srv/www/x", client(ip), &host)) << shown << ip;
        for (const char* ip : c.refused) {
            EXPECT_FALSE(dv::access_allowed("/srv/www/x", client(ip), &host)) << shown << ip;
            EXPECT_TRUE(dv::access_allowed("/srv/other", client(ip), &host)) << "the root's rule for other paths";
        }
    }
}

// The reader reads each rule's word once; a word replaced since (by a
// module) is read again, so the decision always follows the word.
TEST_F(AccessTest, RulesReadOnceDecideAsTheirWordSays) {
    char deny_one[] = "127.0.0.1", deny_all[] = "all", other[] = "::1";
    rule(config.root, DV_DIR_ALLOW, "/srv/www/");
    rule(config.root, DV_DIR_DENY, "/srv/www/", deny_one);
    dv::compile_rule(config.root, 0);
    dv::compile_rule(config.root, 1);
    EXPECT_FALSE(dv::access_allowed("/srv/www/x", client("127.0.0.1"), &config.root));
    EXPECT_TRUE(dv::access_allowed("/srv/www/x", client("127.0.0.2"), &config.root));
    config.root.dirs[1].name = other;
    EXPECT_TRUE(dv::access_allowed("/srv/www/x", client("127.0.0.1"), &config.root));
    EXPECT_FALSE(dv::access_allowed("/srv/www/x", client("::1"), &config.root));
    config.root.dirs[1].name = deny_all;
    EXPECT_FALSE(dv::access_allowed("/srv/www/x", client("127.0.0.2"), &config.root));
    dv::forget_compiled_rules();
}

TEST_F(AccessTest, ModulesAskForAnIPv4ClientAndTheRequestDoesNotMatter) {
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
            EXPECT_EQ(dv_permission_allowed("/srv/www/x/y", addr, req, &config.root), std::strcmp(ip, "10.0.0.1") != 0)
                << ip;
            EXPECT_FALSE(dv_permission_allowed("/srv/other", addr, req, &config.root)) << ip;
        }
    }
    // Without an IPv4 address (a zeroed record), address rules decide nothing.
    EXPECT_TRUE(dv_permission_allowed("/srv/www/x/y", sockaddr_in{}, dv_http_request{}, &config.root));
}

}  // namespace
