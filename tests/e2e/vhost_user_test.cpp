// Each virtual host served as a Unix user of its own (mod_user's User inside
// a host section). Two sites, each tree owned by its user with mode 0700:
// who the connection process is shows in what it can read. Needs root and
// two unprivileged accounts; skipped otherwise.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dorv_expect.h"
#include "dorv_harness.h"
#include "hostile_support.h"

namespace dorv::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kSecret = "SECRET-of-site-b-never-for-a";

struct Account {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Two accounts that are neither root nor in the root group, with distinct
// users and groups: daemon and nobody when the machine has them.
std::optional<std::pair<Account, Account>> two_accounts() {
    std::vector<Account> found;
    auto add = [&found](const passwd* pw) {
        if (pw == nullptr || pw->pw_uid == 0 || pw->pw_gid == 0) return;
        for (const Account& a : found)
            if (a.uid == pw->pw_uid || a.gid == pw->pw_gid) return;
        found.push_back({pw->pw_name, pw->pw_uid, pw->pw_gid});
    };
    add(::getpwnam("daemon"));
    add(::getpwnam("nobody"));
    ::setpwent();
    while (found.size() < 2) {
        const passwd* pw = ::getpwent();
        if (pw == nullptr) break;
        add(pw);
    }
    ::endpwent();
    if (found.size() < 2) return std::nullopt;
    return std::make_pair(found[0], found[1]);
}

std::string module(const std::string& name) { return std::string(DORV_BUILD_DIR) + "/modules/" + name + ".so"; }

class VhostUser : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the server must have privileges to give up";
        auto accounts = two_accounts();
        if (!accounts)
            GTEST_SKIP() << "needs two unprivileged accounts (such as daemon and nobody); the machine has fewer";
        a_ = accounts->first;
        b_ = accounts->second;
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
        // Site a: its own file, one only root may read, and what it plants
        // to reach site b's files.
        dir_.write("a/www/own.txt", "site a\n");
        dir_.write("a/www/root-only.txt", "root only\n");
        dir_.write("a/www/sub/x.txt", "x\n");
        link("a/www/steal.txt", dir_ / "b/www/secret.txt");
        link("a/www/other", dir_ / "b");
        link("a/www/sub/README.txt", dir_ / "b/www/secret.txt");
        // Site b: the same, with a secret of its own.
        dir_.write("b/www/own.txt", "site b\n");
        dir_.write("b/www/root-only.txt", "root only\n");
        dir_.write("b/www/secret.txt", kSecret);
        dir_.write("b/www/index.html", kSecret);
        link("b/www/steal.txt", dir_ / "a/www/own.txt");
        for (const char* d : {"a", "a/www", "a/www/sub"}) own(d, a_, 0700);
        for (const char* f : {"a/www/own.txt", "a/www/sub/x.txt"}) own(f, a_, 0600);
        for (const char* d : {"b", "b/www"}) own(d, b_, 0700);
        for (const char* f : {"b/www/own.txt", "b/www/secret.txt", "b/www/index.html"}) own(f, b_, 0600);
        for (const char* f : {"a/www/root-only.txt", "b/www/root-only.txt"})
            ASSERT_EQ(::chmod((dir_ / f).c_str(), 0600), 0) << f;
    }

    void own(const std::string& rel, const Account& who, mode_t mode) {
        ASSERT_EQ(::chown((dir_ / rel).c_str(), who.uid, who.gid), 0) << rel;
        ASSERT_EQ(::chmod((dir_ / rel).c_str(), mode), 0) << rel;
    }

    void link(const std::string& rel, const std::string& target) {
        dir_.mkdir(std::filesystem::path(rel).parent_path().string());
        ASSERT_EQ(::symlink(target.c_str(), (dir_ / rel).c_str()), 0) << rel;
    }

    // Both trees allowed by the root entry's rules, so every host may serve
    // either: only the user decides what is read.
    std::string both_trees() const {
        return "Listen ${PORT}\n"
               "BeginDirectory ${DIR}/a/www\nAllow all\nEndDirectory\n"
               "BeginDirectory ${DIR}/b/www\nAllow all\nEndDirectory\n";
    }

    std::string user(const Account& who) const { return "User " + who.name + "\n"; }

    Response get_host(std::string_view target, const std::optional<std::string>& host) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (host) headers.emplace_back("Host", *host);
        const std::string raw =
            fetch(server_.port(), make_request("GET", target, headers, host ? "HTTP/1.1" : "HTTP/1.0"));
        EXPECT_EQ(raw.find(kSecret), std::string::npos) << target << " on " << host.value_or("no host");
        return parse_response(raw);
    }

    TempDir dir_;
    DorvServer server_{dir_};
    Account a_, b_;
};

TEST_F(VhostUser, EachHostIsServedAsItsOwnUserChosenLikeItsDocumentRoot) {
    const std::string hostname = machine_hostname();
    ASSERT_TRUE(server_.start(both_trees() + "LoadModule " + module("mod_user") + "\n" + user(b_) +
                              "DocumentRoot ${DIR}/b/www\n"
                              "BeginVirtualHost a.test:81\nDocumentRoot ${DIR}/b/www\n" +
                              user(b_) +
                              "EndVirtualHost\n"
                              "BeginVirtualHost a.test\nDocumentRoot ${DIR}/a/www\n" +
                              user(a_) +
                              "DirectoryIndex ../../b/www/index.html\nReadmeFile README.txt\nEndVirtualHost\n"
                              "BeginVirtualHost b.test\nDocumentRoot ${DIR}/b/www\nEndVirtualHost\n"
                              "BeginVirtualHost direct.test\nDocumentRoot ${DIR}/b/www\n" +
                              user(a_) +
                              "EndVirtualHost\n"
                              "BeginVirtualHost \"" +
                              hostname + ":80\"\nDocumentRoot ${DIR}/a/www\n" + user(a_) + "EndVirtualHost\n"));
    struct Case {
        std::optional<std::string> host;
        const char* target;
        int status;
        const char* body;
    };
    const Case cases[] = {
        {"a.test", "/own.txt", 200, "site a\n"},
        {"a.test", "/root-only.txt", 403, nullptr},  // not root any more
        {"b.test", "/own.txt", 200, "site b\n"},     // no User of its own: the global one
        {"b.test", "/root-only.txt", 403, nullptr},
        // The other's tree cannot even be looked up: not as a document
        // root, not through a symlink.
        {"direct.test", "/secret.txt", 404, nullptr},
        {"a.test", "/steal.txt", 404, nullptr},
        {"b.test", "/steal.txt", 404, nullptr},
        // The host is the one the handler chose, by the same name and port.
        {"A.TEST", "/own.txt", 200, "site a\n"},  // names match in any case: a.test's user
        {"A.Test.", "/root-only.txt", 403, nullptr},
        {"a.test:8080", "/own.txt", 200, "site a\n"},
        {"a.test:81", "/own.txt", 200, "site b\n"},   // the section for port 81 comes first
        {std::nullopt, "/own.txt", 200, "site a\n"},  // no Host: the machine's name and port 80
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " on " + c.host.value_or("no host"));
        const Response r = get_host(c.target, c.host);
        EXPECT_EQ(r.status(), c.status) << r.status_line;
        if (c.body != nullptr) {
            EXPECT_EQ(r.body, c.body);
        }
    }
    // An index file and a readme that name b's file leave a's listing without it.
    for (const char* target : {"/", "/sub/", "/other/"}) {
        SCOPED_TRACE(target);
        const Response r = get_host(target, "a.test");
        EXPECT_EQ(r.status(), 200);
        EXPECT_THAT(r.body, HasSubstr("<h1>Index of "));
        EXPECT_THAT(r.body, Not(HasSubstr("secret.txt")));
    }
    ASSERT_TRUE(server_.wait_connections_done());
    // The user is taken before the request is read; mod_user finds it taken.
    EXPECT_THAT(server_.log(), HasSubstr("Server...... Serving a.test as " + a_.name + " (uid " +
                                         std::to_string(a_.uid) + ", gid " + std::to_string(a_.gid) + ")\n"));
    EXPECT_THAT(server_.log(), HasSubstr("Server...... Serving b.test as " + b_.name + " (uid "));
    EXPECT_THAT(server_.log(), HasSubstr("User........ Serving a.test as " + a_.name + ", which the server already is\n"));
}

TEST_F(VhostUser, AHostWithoutAnyUserIsServedAsBefore) {
    // Only a.test has a User: b.test is served by the server as it runs, so
    // root reads what b.test's tree links to.
    ASSERT_TRUE(server_.start(both_trees() + "LoadModule " + module("mod_user") + "\n" +
                              "BeginVirtualHost a.test\nDocumentRoot ${DIR}/a/www\n" + user(a_) +
                              "EndVirtualHost\n"
                              "BeginVirtualHost b.test\nDocumentRoot ${DIR}/b/www\nEndVirtualHost\n"));
    EXPECT_EQ(get_host("/root-only.txt", "a.test").status(), 403);
    EXPECT_EQ(get_host("/root-only.txt", "b.test").status(), 200);
    EXPECT_EQ(get_host("/steal.txt", "b.test").body, "site a\n");

    // With no User at all, every host is served as before.
    ASSERT_TRUE(server_.start(both_trees() + "LoadModule " + module("mod_user") + "\n" +
                              "BeginVirtualHost a.test\nDocumentRoot ${DIR}/a/www\nEndVirtualHost\n"));
    EXPECT_EQ(get_host("/root-only.txt", "a.test").status(), 200);
    ASSERT_TRUE(server_.wait_connections_done());
    EXPECT_THAT(server_.log(), Not(HasSubstr("User........")));
}

TEST_F(VhostUser, AJailedHostIsServedFromInsideItsJailAsItsUser) {
    if (!has_capability(CAP_SYS_CHROOT)) GTEST_SKIP() << "changing the root needs CAP_SYS_CHROOT";
    dir_.write("jail/www/in.txt", "inside a's jail\n");
    dir_.write("jail/www/root-only.txt", "root only\n");
    for (const char* d : {"jail", "jail/www"}) own(d, a_, 0700);
    own("jail/www/in.txt", a_, 0600);
    ASSERT_EQ(::chmod((dir_ / "jail/www/root-only.txt").c_str(), 0600), 0);
    // Outside the jail the global user serves b's tree; inside, a's user
    // serves the jail, whose paths are written as the jailed process sees them.
    ASSERT_TRUE(server_.start(both_trees() + "LoadModule " + module("mod_user") + "\n" + user(b_) +
                              "DocumentRoot ${DIR}/b/www\n"
                              "BeginVirtualHost jail.test\nChrootDirectory ${DIR}/jail\nDocumentRoot /www\n"
                              "BeginDirectory /www\nAllow all\nEndDirectory\n" +
                              user(a_) + "EndVirtualHost\n"));
    Response r = get_host("/in.txt", "jail.test");
    EXPECT_EQ(r.status(), 200) << r.status_line;
    EXPECT_EQ(r.body, "inside a's jail\n");
    EXPECT_EQ(get_host("/root-only.txt", "jail.test").status(), 403);
    EXPECT_EQ(get_host("/own.txt", "other.test").body, "site b\n");
    ASSERT_TRUE(server_.wait_connections_done());
    EXPECT_THAT(server_.log(), HasSubstr("Server...... Chroot successful\n"));
    EXPECT_THAT(server_.log(), HasSubstr("Server...... Serving jail.test as " + a_.name + " (uid "));
}

TEST_F(VhostUser, EveryModulesRequestHookRunsAsTheHostsUser) {
    // Loaded before mod_user and after it: both find the host's user.
    ASSERT_TRUE(server_.start(both_trees() + "LoadModule ${MODULES}/mod_req_whoami.so " + module("mod_user") +
                              " ${MODULES}/mod_req_whoami.so\n" + "BeginVirtualHost a.test\nDocumentRoot ${DIR}/a/www\n" +
                              user(a_) + "EndVirtualHost\n"));
    EXPECT_EQ(get_host("/own.txt", "a.test").status(), 200);
    ASSERT_TRUE(server_.wait_connections_done());
    const std::string whoami =
        "Whoami...... uid " + std::to_string(a_.uid) + " gid " + std::to_string(a_.gid) + " groups 0\n";
    const std::string log = server_.log();
    ASSERT_NE(log.find(whoami), std::string::npos) << log;
    EXPECT_NE(log.find(whoami, log.find(whoami) + whoami.size()), std::string::npos) << log;
    EXPECT_THAT(log, Not(HasSubstr("Whoami...... uid 0")));
}

// The server started as one of the two users, without any privilege to
// change it: the configuration still starts; the host of that user is
// served, the other's gets the 500 page even where the server could read
// its files.
TEST_F(VhostUser, AServerThatIsNotRootServesOnlyTheHostsOfItsOwnUser) {
    const std::string copy = dir_ / "mod_user.so";
    std::filesystem::copy_file(module("mod_user"), copy);
    ASSERT_EQ(::chmod(copy.c_str(), 0755), 0);
    hostile::LimitedServer limited(dir_);
    hostile::Limits limits;
    limits.uid = a_.uid;
    limits.gid = a_.gid;
    ASSERT_TRUE(limited.start(both_trees() +
                                  "LoadModule ${DIR}/mod_user.so\n"
                                  "BeginVirtualHost a.test\nDocumentRoot ${DIR}/a/www\n" +
                                  user(a_) +
                                  "EndVirtualHost\n"
                                  "BeginVirtualHost b.test\nDocumentRoot ${DIR}/a/www\n" +
                                  user(b_) + "EndVirtualHost\n",
                              limits));
    auto ask = [&](const char* host) {
        return fetch(limited.port(), make_request("GET", "/own.txt", {{"Host", host}}));
    };
    EXPECT_EQ(parse_response(ask("a.test")).body, "site a\n");
    EXPECT_EQ(ask("b.test"), error_response(500, "b.test", 80));
    const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
    const std::string expected = "User........ Could not serve b.test as " + b_.name + ": setgroups failed\n";
    while (limited.log().find(expected) == std::string::npos && std::chrono::steady_clock::now() < deadline)
        ::usleep(20000);
    EXPECT_THAT(limited.log(), HasSubstr(expected));
    EXPECT_THAT(limited.log(),
                HasSubstr("User........ Serving a.test as " + a_.name + ", which the server already is\n"));
}

}  // namespace
}  // namespace dorv::e2e
