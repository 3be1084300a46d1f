// The module loader and the LoadModule directive, with the test modules in
// tests/modules: what they are handed, what they change, and how the reader
// hands them the directives it does not know.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "config_test_support.h"
#include "dv_config.h"
#include "dv_module.h"

using dorv_test::CwdGuard;
using dorv_test::defined_names;
using dorv_test::is_defined;
using dorv_test::log_line;
using dorv_test::module_path;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

class Modules : public ::testing::Test {
protected:
    void SetUp() override { dv_config_init(); }

    int read(const std::string& text) { return dv_config_read(dir.write("main.conf", text).c_str()); }
    std::string load(const std::string& name) { return "LoadModule " + module_path(name) + "\n"; }

    dorv_test::TempDir dir;
    dorv_test::LogCapture log;
    CwdGuard cwd;
};

TEST_F(Modules, LoadFindsSymbolsAndRunsInit) {
    void* handle = dv_module_load(module_path("mod_version.so").c_str());
    ASSERT_NE(handle, nullptr);
    EXPECT_NE(dv_module_symbol(handle, "mod_init"), nullptr);
    EXPECT_EQ(dv_module_symbol(handle, "mod_config"), nullptr);
    EXPECT_EQ(dv_module_symbol(nullptr, "mod_init"), nullptr);
    EXPECT_EQ(dv_module_init(handle), 0);
    EXPECT_STREQ(config.extension, " mod_version/1.0");
    EXPECT_TRUE(is_defined("MOD_VERSION"));
}

TEST_F(Modules, MissingFileIsReported) {
    const std::string path = dir.path() + "/absent.so";
    EXPECT_EQ(dv_module_load(path.c_str()), nullptr);
    EXPECT_THAT(log.text(), HasSubstr(log_line("Module", "Could not load " + path)));
}

TEST_F(Modules, RelativePathIsFoundUnderTheServerRoot) {
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    const std::string modules_parent = std::string(DORV_TEST_MODULE_DIR) + "/..";
    struct Case {
        const char* server_root;
        std::string path;
    } cases[] = {{modules_parent.c_str(), "modules/mod_version.so"},
                 {DORV_TEST_MODULE_DIR, "mod_version.so"},
                 {DORV_TEST_MODULE_DIR, "./mod_notme.so"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        free(config.server_root);
        config.server_root = strdup(c.server_root);
        EXPECT_NE(dv_module_load(c.path.c_str()), nullptr);
        EXPECT_EQ(CwdGuard::current(), dir.path()) << "the working directory is restored";
    }
    // Not taken from the loader's own search path, nor from the modules
    // already in the process.
    free(config.server_root);
    config.server_root = strdup(dir.path().c_str());
    EXPECT_EQ(dv_module_load("mod_noinit.so"), nullptr);
}

TEST_F(Modules, AddVersionJoinsWithBlanks) {
    dv_add_version("A/1");
    dv_add_version("B/2");
    EXPECT_STREQ(config.extension, " A/1 B/2");
}

TEST_F(Modules, LoadModuleKeepsHandlesInOrder) {
    ASSERT_EQ(read("LoadModule " + module_path("mod_notme.so") + " " + module_path("mod_version.so") + "\n" +
                   "BeginIf Defined MOD_VERSION\nDefine SEEN\nEndIf\n"),
              0);
    ASSERT_EQ(config.module_count, 2);
    EXPECT_NE(dv_module_symbol(config.modules[0], "mod_config"), nullptr);
    EXPECT_EQ(dv_module_symbol(config.modules[1], "mod_config"), nullptr);
    EXPECT_STREQ(config.extension, " mod_version/1.0");
    EXPECT_TRUE(is_defined("SEEN"));
}

TEST_F(Modules, LoadModuleRelativeToServerRoot) {
    ASSERT_EQ(read("ServerRoot " DORV_TEST_MODULE_DIR "/..\nLoadModule modules/mod_version.so\n"), 0);
    EXPECT_EQ(config.module_count, 1);
}

TEST_F(Modules, FailedLoadStopsTheLine) {
    EXPECT_EQ(read("\n" + std::string("LoadModule /absent/mod.so ") + module_path("mod_version.so") + "\n"), 1);
    EXPECT_EQ(config.module_count, 0);
    EXPECT_EQ(config.extension, nullptr) << "later paths are not loaded";
    EXPECT_THAT(log.text(), HasSubstr(log_line("Config", "Could not load the module at line 2")));
}

TEST_F(Modules, InitFailureFailsTheLineAndKeepsTheHandle) {
    EXPECT_EQ(read("Define FAIL_INIT\n" + load("mod_error.so") + "Define AFTER\n"), 1);
    EXPECT_EQ(config.module_count, 1);
    EXPECT_FALSE(is_defined("AFTER"));
    EXPECT_THAT(log.text(), HasSubstr(log_line("mod_error", "Refusing to start")));
    EXPECT_THAT(log.text(), Not(HasSubstr("at line")));
}

TEST_F(Modules, MissingInitFailsTheLine) {
    EXPECT_EQ(read(load("mod_noinit.so") + "Define AFTER\n"), 1);
    EXPECT_EQ(config.module_count, 1);
    EXPECT_FALSE(is_defined("AFTER"));
    EXPECT_THAT(log.text(), HasSubstr(log_line("Module", "Could not init a module")));
}

TEST_F(Modules, UnknownDirectivesGoToModulesInLoadOrder) {
    ASSERT_EQ(read("TestDirective EARLY\n"), 1) << "modules loaded later are not asked";
    EXPECT_THAT(log.text(), HasSubstr(log_line("Config", "Unknown directive `TestDirective' at line 1")));

    dv_config_init();
    ASSERT_EQ(read(load("mod_notme.so") + load("mod_directive.so") + load("mod_version.so") +
                   "testdirective \"one word\" two\n"),
              0);
    EXPECT_THAT(defined_names(), ElementsAre("HAS_CHROOT", "MOD_VERSION", "NOTME_ASKED", "one word", "two"));
}

TEST_F(Modules, UnclaimedDirectiveIsUnknown) {
    EXPECT_EQ(read(load("mod_notme.so") + load("mod_error.so") + "\nFrobnicate now\nDefine AFTER\n"), 1);
    EXPECT_TRUE(is_defined("NOTME_ASKED"));
    EXPECT_FALSE(is_defined("AFTER"));
    EXPECT_THAT(log.text(), HasSubstr(log_line("Config", "Unknown directive `Frobnicate' at line 4")));
}

TEST_F(Modules, ModuleErrorFailsTheLineWithItsOwnMessage) {
    EXPECT_EQ(read(load("mod_error.so") + load("mod_notme.so") + "ErrorDirective x y\nDefine AFTER\n"), 1);
    EXPECT_FALSE(is_defined("NOTME_ASKED")) << "no module is asked after an error";
    EXPECT_FALSE(is_defined("AFTER"));
    EXPECT_THAT(log.text(), HasSubstr(log_line("mod_error", "ErrorDirective is refused (3 words)")));
    EXPECT_THAT(log.text(), Not(HasSubstr("at line")));
}

TEST_F(Modules, ModuleCanRemoveAlwaysDefinedName) {
    ASSERT_EQ(read(load("mod_directive.so") + "TestUndefine HAS_CHROOT\n" +
                   "BeginIf Defined HAS_CHROOT\nDefine STILL\nEndIf\n"),
              0);
    EXPECT_FALSE(is_defined("STILL"));
}

TEST_F(Modules, ModulesAreToldTheHostAndLineOfTheirDirective) {
    dir.write("inc.conf", "\n\nTestWhere\n");
    ASSERT_EQ(read(load("mod_where.so") +          // 1
                   "TestWhere\n"                   // 2
                   "BeginVirtualHost a.test:81\n"  // 3
                   "TestWhere\n"                   // 4
                   "Include " +
                   dir.path() +
                   "/inc.conf\n"       // 5: its line 3 stands in the root entry
                   "TestWhere\n"       // 6
                   "EndVirtualHost\n"  // 7
                   "# a comment\n"     // 8
                   "TestWhere\n"),     // 9
              0);
    EXPECT_THAT(defined_names(), ElementsAre("HAS_CHROOT", "INIT_LINE_1", "WHERE_root_2", "WHERE_a.test_4",
                                             "WHERE_root_3", "WHERE_a.test_6", "WHERE_root_9"));
    // Once reading is over: the root entry and no line.
    EXPECT_EQ(dv_config_current(), &config.root);
    EXPECT_EQ(dv_config_line(), 0);
}

TEST_F(Modules, ModuleTableIsNeverOverrun) {
    std::string text;
    for (int i = 0; i < DV_MAX_MODULES; i++) text += load("mod_notme.so");
    text += load("mod_notme.so");
    EXPECT_EQ(read(text), 1);
    EXPECT_EQ(config.module_count, DV_MAX_MODULES);
    EXPECT_THAT(log.text(),
                HasSubstr(log_line("Config", "Too many modules at line " + std::to_string(DV_MAX_MODULES + 1))));
}

}  // namespace
