// The example modules against the real server: DenyPath refuses matching
// paths, Alias serves one part of the URL space from another, User serves
// as an unprivileged user; wrong directive lines stop start-up with a
// message that names the directive.
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dorv_expect.h"
#include "dorv_harness.h"

namespace dorv::e2e {
namespace {

using ::testing::HasSubstr;

std::string module(const std::string& name) { return std::string(DORV_BUILD_DIR) + "/modules/" + name + ".so"; }

std::string load(const std::string& name) { return "LoadModule " + module(name) + "\n"; }

TEST(DenyPathModule, RefusesMatchingPathsWithTheForbiddenPage) {
    TempDir dir;
    for (const char* file : {"www/a.txt", "www/a.txt.bak", "www/notes~", "www/.git/config", "www/sub/a.bak.txt"})
        dir.write(file, "content");
    DorvServer server(dir);
    ASSERT_TRUE(server.start(site_config(load("mod_denypath") + "DenyPath *.bak *~\n"
                                                                "DenyPath \"/.git/*\" /x?z\n")));
    struct Case {
        const char* target;
        int status;
    };
    const Case cases[] = {
        {"/a.txt", 200},
        {"/a.txt.bak", 403},
        {"/missing.bak", 403},  // refused before the file is looked for
        {"/notes~", 403},
        {"/.git/config", 403},
        {"/.git/", 403},
        {"/sub/a.bak.txt", 200},  // the whole path must match
        {"/x%79z", 403},          // matched after percent-decoding
        {"/xz", 404},             // '?' takes exactly one character
        {"/a.txt.bak?x=1", 403},  // the query takes no part
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto raw = fetch(server.port(), make_request("GET", c.target, {{"Host", local_host(server.port())}}));
        auto r = parse_response(raw);
        EXPECT_EQ(r.status(), c.status);
        if (c.status == 403) {
            EXPECT_EQ(raw, error_response(403, "127.0.0.1", server.port()));
        }
    }
}

// Decoding "%2f" can leave a run of "/" in the request path; the module
// counts such a run as one "/", as the access rules do, so an encoded slash
// does not lead around a pattern. curl --path-as-is sends the targets as
// written, the raw socket as well.
TEST(DenyPathModule, EncodedSlashesDoNotLeadAroundAPattern) {
    TempDir dir;
    dir.write("www/.git/config", "secret config");
    dir.write("www/sub/a.txt", "open");
    DorvServer server(dir);
    ASSERT_TRUE(server.start(site_config(load("mod_denypath") + "DenyPath *~ *.bak /.git \"/.git/*\"\n"
                                                                "DenyPath \"/sub//a.txt\"\n")));
    const char* refused[] = {
        "/.git/config",    "/%2f.git/config",   "/%2F%2F.git/config", "/sub%2f..%2f%2f.git/config",
        "/.git%2fconfig",  "/.git%2f%2fconfig", "/%2f.git",
        "/sub/a.txt",  // a run of "/" in a pattern counts as one too
        "/sub%2f%2fa.txt",
    };
    for (const char* target : refused) {
        SCOPED_TRACE(target);
        auto raw = fetch(server.port(), make_request("GET", target, {{"Host", local_host(server.port())}}));
        EXPECT_EQ(raw, error_response(403, "127.0.0.1", server.port()));
        auto r = curl(
            {"--path-as-is", "-o", "/dev/null", "-w", "%{http_code}", "http://" + local_host(server.port()) + target});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.out, "403");
    }
    EXPECT_EQ(get(server.port(), "/sub/").status(), 200);
}

TEST(AliasModule, ServesThePrefixFromTheTarget) {
    TempDir dir;
    dir.write("www/docs/manual/a.txt", "manual page");
    dir.write("www/images/p.txt", "picture");
    dir.write("www/imgx/q.txt", "not aliased");
    DorvServer server(dir);
    ASSERT_TRUE(server.start(site_config(load("mod_alias") + "Alias /manual/ /docs/manual/\n"
                                                             "Alias /img /images\n"
                                                             "Alias /img/special /docs\n")));
    struct Case {
        const char* target;
        int status;
        const char* body;
    };
    const Case cases[] = {
        {"/manual/a.txt", 200, "manual page"},
        {"/img/p.txt", 200, "picture"},
        {"/imgx/q.txt", 200, "not aliased"},  // a prefix without '/' matches whole segments
        {"/img/special/x", 404, ""},          // the first matching Alias wins
        {"/manual", 404, ""},                 // "/manual/" is the prefix, not "/manual"
        {"/docs/manual/a.txt", 200, "manual page"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = get(server.port(), c.target);
        EXPECT_EQ(r.status(), c.status);
        if (c.status == 200) {
            EXPECT_EQ(r.body, c.body);
        }
    }
    // A directory under the prefix is listed as the rewritten path.
    auto listing = get(server.port(), "/manual/");
    EXPECT_EQ(listing.status(), 200);
    EXPECT_THAT(listing.body, HasSubstr("<h1>Index of /docs/manual/</h1>"));
    // The access line keeps what the client asked for.
    auto lines = access_texts(server.log());
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(access_request_part(lines.front()), HasSubstr("\"GET /manual/a.txt HTTP/1.1\""));
}

TEST(AliasModule, RewrittenPathsAreSubjectToTheAccessRules) {
    TempDir dir;
    dir.write("www/open/a.txt", "open");
    dir.write("www/closed/a.txt", "closed");
    DorvServer server(dir);
    ASSERT_TRUE(
        server.start(site_config(load("mod_alias") + "Alias /o/ /open/\nAlias /c/ /closed/\n"
                                                     "BeginDirectory ${DIR}/www/closed\nDeny all\nEndDirectory\n")));
    EXPECT_EQ(get(server.port(), "/o/a.txt").status(), 200);
    EXPECT_EQ(get(server.port(), "/c/a.txt").status(), 403);
}

// A prefix matches a path whose "/" runs are written doubled or encoded,
// so the aliased directory cannot be reached around its alias.
TEST(AliasModule, EncodedSlashesAreAliasedToo) {
    TempDir dir;
    dir.write("www/public/a.txt", "public");
    dir.write("www/hidden/a.txt", "shadowed by the alias");
    dir.write("www/images/p.txt", "picture");
    DorvServer server(dir);
    ASSERT_TRUE(server.start(site_config(load("mod_alias") + "Alias /hidden/ /public/\nAlias /img /images\n")));
    struct Case {
        const char* target;
        const char* body;
    };
    const Case cases[] = {
        {"/hidden/a.txt", "public"},       {"/%2fhidden/a.txt", "public"},
        {"/%2F%2Fhidden/a.txt", "public"}, {"/sub%2f..%2f%2fhidden/a.txt", "public"},
        {"/hidden%2f%2fa.txt", "public"},  {"/%2fimg/p.txt", "picture"},
        {"/img%2f%2fp.txt", "picture"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto r =
            parse_response(fetch(server.port(), make_request("GET", c.target, {{"Host", local_host(server.port())}})));
        EXPECT_EQ(r.status(), 200);
        EXPECT_EQ(r.body, c.body);
        auto viacurl = curl({"--path-as-is", "http://" + local_host(server.port()) + c.target});
        EXPECT_EQ(viacurl.exit_status, 0) << viacurl.err;
        EXPECT_EQ(viacurl.out, c.body);
    }
    // "/imgx" is still no whole segment of "/img".
    EXPECT_EQ(get(server.port(), "/%2fimgx/p.txt").status(), 404);
}

// A wrong module directive stops start-up; the verbose log says why and
// names the directive (mod_user also names the line).
TEST(ExampleModules, WrongDirectiveLinesStopStartUp) {
    struct Case {
        const char* config;
        const char* logged;
    };
    const Case cases[] = {
        {"LoadModule ${BUILD}/modules/mod_denypath.so\nDenyPath\n", "DenyPath needs at least one pattern"},
        {"LoadModule ${BUILD}/modules/mod_alias.so\nAlias /a\n", "Alias needs a prefix and a target"},
        {"LoadModule ${BUILD}/modules/mod_alias.so\nalias a /b\n", "alias a /b: both paths must begin with /"},
        {"LoadModule ${BUILD}/modules/mod_user.so\nUser\n", "User needs a user name at line 2\n"},
        {"LoadModule ${BUILD}/modules/mod_user.so\nUser no-such-user-dorv\n",
         "User: unknown user no-such-user-dorv at line 2\n"},
        {"LoadModule ${BUILD}/modules/mod_user.so\n\nBeginVirtualHost a.test\nUser root\n",
         "User: root is root, which has nothing to give up, at line 4\n"},
        {"LoadModule ${BUILD}/modules/mod_user.so\nUser nobody no-such-group-dorv\n",
         "User: unknown group no-such-group-dorv at line 2\n"},
        {"LoadModule ${BUILD}/modules/mod_user.so\nUser nobody root\n", "User: root is the root group at line 2\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        TempDir dir;
        const std::string config = substitute(c.config, {{"BUILD", DORV_BUILD_DIR}});
        dir.write("dorv.conf", config);
        auto r = run_dorv({"-v", "-C", dir / "dorv.conf"});
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_THAT(r.err, HasSubstr(c.logged));
        EXPECT_THAT(r.err, HasSubstr("Could not read the config\n"));
    }
}

// Serving as another user needs root to give up. The files tell who the
// connection process is: root could read them all; only the configured
// user and group can read their own.
class UserModule : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the server must have privileges to give up";
        const passwd* user = ::getpwnam("nobody");
        const group* grp = ::getgrnam("nogroup");
        if (user == nullptr || grp == nullptr) GTEST_SKIP() << "needs the user nobody and the group nogroup";
        uid_ = user->pw_uid;
        gid_ = grp->gr_gid;
        // The tree must be reachable for the unprivileged user.
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
        dir_.write("www/public.txt", "public");
        dir_.write("www/root-only.txt", "root only");
        dir_.write("www/user-only.txt", "user only");
        dir_.write("www/group-only.txt", "group only");
        ASSERT_EQ(::chmod((dir_ / "www").c_str(), 0755), 0);
        set_owner("www/public.txt", 0, 0, 0644);
        set_owner("www/root-only.txt", 0, 0, 0600);
        set_owner("www/user-only.txt", uid_, 0, 0400);
        set_owner("www/group-only.txt", 0, gid_, 0040);
    }

    void set_owner(const std::string& rel, uid_t uid, gid_t gid, mode_t mode) {
        ASSERT_EQ(::chown((dir_ / rel).c_str(), uid, gid), 0) << rel;
        ASSERT_EQ(::chmod((dir_ / rel).c_str(), mode), 0) << rel;
    }

    TempDir dir_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

TEST_F(UserModule, ConnectionProcessesServeAsTheConfiguredUserAndGroup) {
    DorvServer server(dir_);
    ASSERT_TRUE(server.start(site_config(load("mod_user") + "User nobody nogroup\n")));
    struct Case {
        const char* target;
        int status;
    };
    const Case cases[] = {
        {"/public.txt", 200},
        {"/root-only.txt", 403},   // the process is not root any more
        {"/user-only.txt", 200},   // it is the user nobody
        {"/group-only.txt", 200},  // in the group nogroup
        // The user is given up whatever the path looks like.
        {"/%2froot-only.txt", 403},
        {"/%2F%2Froot-only.txt", 403},
        {"/sub%2f..%2f%2froot-only.txt", 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(get(server.port(), c.target).status(), c.status);
    }
    // The listening process keeps its privileges for the next connection.
    EXPECT_EQ(get(server.port(), "/root-only.txt").status(), 403);
    EXPECT_EQ(get(server.port(), "/user-only.txt").status(), 200);
}

TEST_F(UserModule, WithoutAGroupTheUsersOwnGroupIsTaken) {
    const passwd* user = ::getpwnam("nobody");
    ASSERT_NE(user, nullptr);
    set_owner("www/group-only.txt", 0, user->pw_gid, 0040);
    set_owner("www/root-only.txt", 0, 0, 0040);  // the root group is given up too
    DorvServer server(dir_);
    ASSERT_TRUE(server.start(site_config(load("mod_user") + "User nobody\n")));
    EXPECT_EQ(get(server.port(), "/group-only.txt").status(), 200);
    EXPECT_EQ(get(server.port(), "/root-only.txt").status(), 403);
}

TEST_F(UserModule, ARequestThatCannotGiveUpRootGetsTheServerErrorPage) {
    // Without CAP_SETUID the server cannot become the user: the request must
    // not be served as root.
    DorvServer server(dir_);
    server.drop_capability(CAP_SETUID);
    ASSERT_TRUE(server.start(site_config(load("mod_user") + "User nobody nogroup\n")));
    auto raw = fetch(server.port(), make_request("GET", "/public.txt", {{"Host", local_host(server.port())}}));
    EXPECT_EQ(raw, error_response(500, "127.0.0.1", server.port()));
    EXPECT_THAT(server.log(), HasSubstr("setuid failed"));
}

}  // namespace
}  // namespace dorv::e2e
