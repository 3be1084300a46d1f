// mod_user inside the process, for what needs neither root nor a real
// account: an account whose own group is root (no such account exists on
// an ordinary machine, so getpwnam answers for one here), and a request
// hook asked when no host has been chosen.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>

#include <string>

#include "config_test_support.h"
#include "dv_config.h"
#include "dv_module.h"
#include "host_users.h"

using dorv_test::log_line;
using ::testing::HasSubstr;

namespace {

constexpr const char* kRootGroupAccount = "dorv-test-root-group";
constexpr uid_t kRootGroupUid = 4242;

std::string mod_user() { return std::string(DORV_BUILD_DIR) + "/modules/mod_user.so"; }

}  // namespace

// The module resolves getpwnam from this executable first: the one made-up
// account is answered here, every other name by the C library.
extern "C" struct passwd* getpwnam(const char* name) {
    static char account_name[] = "dorv-test-root-group";
    static char nothing[] = "";
    static struct passwd account = {account_name, nothing, kRootGroupUid, 0, nothing, nothing, nothing};
    if (std::string(name) == kRootGroupAccount) return &account;
    using lookup = struct passwd* (*)(const char*);
    static const auto real = reinterpret_cast<lookup>(dlsym(RTLD_NEXT, "getpwnam"));
    return real != nullptr ? real(name) : nullptr;
}

namespace {

class ModUser : public ::testing::Test {
protected:
    void SetUp() override { dv_config_init(); }
    int read(const std::string& text) { return dv_config_read(dir.write("main.conf", text).c_str()); }

    dorv_test::TempDir dir;
    dorv_test::LogCapture log;
    dorv_test::CwdGuard cwd;
};

TEST_F(ModUser, AUserWhoseOwnGroupIsRootIsRefusedUnlessAnotherGroupIsNamed) {
    EXPECT_EQ(read("LoadModule " + mod_user() + "\n\nUser " + kRootGroupAccount + "\n"), 1);
    EXPECT_THAT(log.text(), HasSubstr(log_line("User", std::string("User: the group of ") + kRootGroupAccount +
                                                           " is the root group; name another at line 3")));
    if (getgrnam("nogroup") == nullptr) GTEST_SKIP() << "needs the group nogroup";
    dv_config_init();
    EXPECT_EQ(read("LoadModule " + mod_user() + "\nUser " + kRootGroupAccount + " nogroup\n"), 0);
}

TEST_F(ModUser, ARequestWithoutAChosenHostIsRefused) {
    if (getpwnam("nobody") == nullptr) GTEST_SKIP() << "needs the user nobody";
    ASSERT_EQ(dv_request_host(nullptr, nullptr), 1) << "outside a request";
    ASSERT_EQ(read("LoadModule " + mod_user() + "\nUser nobody\n"), 0);
    auto hook = reinterpret_cast<dv_mod_request_t>(dv_module_symbol(config.modules[0], "mod_request"));
    ASSERT_NE(hook, nullptr);
    dv_tool tools;
    dv_init_tools(&tools);
    dv_http_request req{};
    dv_http_response res{};
    EXPECT_EQ(hook(&tools, &req, &res), 500 * 256 + _DV_MODULE_ERROR);
    EXPECT_THAT(log.text(), HasSubstr(log_line("User", "No host has been chosen for this request; it is refused")));
}

// The users reach the server's own table, where the connection process
// looks before it reads: a host's own, else the one outside the sections.
TEST_F(ModUser, EachUserIsHandedToTheServerForItsHost) {
    // getpwnam answers in one static record: the values are copied.
    const passwd* pw = getpwnam("daemon");
    if (pw == nullptr) GTEST_SKIP() << "needs the user daemon";
    const passwd daemon_ids = *pw;
    pw = getpwnam("nobody");
    if (pw == nullptr) GTEST_SKIP() << "needs the user nobody";
    const passwd nobody_ids = *pw;
    const passwd* daemon = &daemon_ids;
    const passwd* nobody = &nobody_ids;
    ASSERT_EQ(read("LoadModule " + mod_user() +
                   "\nBeginVirtualHost a.test\nUser daemon\nEndVirtualHost\n"
                   "BeginVirtualHost b.test\nEndVirtualHost\n"),
              0);
    const dv::host_user* a = dv::user_for(&config.vhosts[0]);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->uid, daemon->pw_uid);
    EXPECT_EQ(a->gid, daemon->pw_gid);
    EXPECT_EQ(a->name, "daemon");
    EXPECT_EQ(dv::user_for(&config.vhosts[1]), nullptr);  // none of its own, none outside
    EXPECT_EQ(dv::user_for(&config.root), nullptr);

    dv_config_init();  // a new read forgets them
    EXPECT_FALSE(dv::any_host_user());
    ASSERT_EQ(read("LoadModule " + mod_user() +
                   "\nUser daemon\nUser nobody\nBeginVirtualHost a.test\nUser daemon\nEndVirtualHost\n"
                   "BeginVirtualHost b.test\nEndVirtualHost\n"),
              0);
    EXPECT_EQ(dv::user_for(&config.vhosts[0])->name, "daemon");
    EXPECT_EQ(dv::user_for(&config.vhosts[1])->name, "nobody");  // the later line outside replaced the first
    EXPECT_EQ(dv::user_for(&config.root)->uid, nobody->pw_uid);

    // Only host entries of the configuration, and never root.
    dv_config_entry elsewhere{};
    EXPECT_EQ(dv_set_host_user(&elsewhere, daemon->pw_uid, daemon->pw_gid, "daemon"), 1);
    EXPECT_EQ(dv_set_host_user(&config.vhosts[2], 0, daemon->pw_gid, "root"), 1);
    EXPECT_EQ(dv_set_host_user(&config.vhosts[2], daemon->pw_uid, 0, "daemon"), 1);
    EXPECT_EQ(dv_set_host_user(&config.vhosts[2], daemon->pw_uid, daemon->pw_gid, nullptr), 0);
    EXPECT_EQ(dv::user_for(&config.vhosts[2])->name, "");
}

}  // namespace
