// The configuration record's defaults, its re-initialisation, and the list
// of defined names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "config_test_support.h"
#include "dv_config.h"

using dorv_test::defined_names;
using dorv_test::log_line;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

void expect_defaults() {
    EXPECT_EQ(config.ports[0], DV_PORT_EMPTY);
    EXPECT_EQ(config.ports[DV_MAX_PORTS], DV_PORT_EMPTY);
    char name[DV_HOSTNAME_MAX + 1] = {};
    ASSERT_EQ(gethostname(name, DV_HOSTNAME_MAX), 0);
    EXPECT_STREQ(config.hostname, name);
    EXPECT_THAT(defined_names(), ElementsAre("HAS_CHROOT"));
    EXPECT_EQ(config.extension, nullptr);
    EXPECT_STREQ(config.server_root, "/cygdrive/c/Dorv");
    EXPECT_STREQ(config.server_admin, "webmaster@localhost");
    EXPECT_EQ(config.vhost_count, 0);
    EXPECT_EQ(config.module_count, 0);
    const dv_config_entry& root = config.root;
    EXPECT_EQ(root.name, nullptr);
    EXPECT_EQ(root.root, nullptr);
    EXPECT_EQ(root.chroot_path, nullptr);
    EXPECT_EQ(root.hideport, 0);
    EXPECT_EQ(root.dir_count + root.mime_count + root.icon_count + root.index_count + root.readme_count, 0);
}

TEST(ConfigInit, GivesTheDefaults) {
    dv_config_init();
    expect_defaults();
}

TEST(ConfigInit, AgainAfterAReadStartsOver) {
    dorv_test::TempDir dir;
    dorv_test::CwdGuard cwd;
    dv_config_init();
    const std::string path = dir.write("full.conf",
                                       "Listen 80 81\nDefine X\nServerAdmin a@b\nServerRoot /\n"
                                       "DocumentRoot /srv\nChrootDirectory /jail\nHidePort\n"
                                       "MIMEType .a b/c\nIcon all /i.png\nDirectoryIndex i.html\nReadmeFile R\n"
                                       "BeginDirectory /x\nAllow all\nEndDirectory\n"
                                       "BeginVirtualHost a.org:81\nDocumentRoot /a\nChrootDirectory /j\n"
                                       "BeginDirectory /y\nDeny all\nEndDirectory\nMIMEType .b c/d\n"
                                       "EndVirtualHost\nBeginVirtualHost b.org\nDocumentRoot /b\n");
    ASSERT_EQ(dv_config_read(path.c_str()), 0);
    ASSERT_EQ(config.vhost_count, 2);

    dv_config_init();
    expect_defaults();
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(config.vhosts[i].root, nullptr);
        EXPECT_EQ(config.vhosts[i].chroot_path, nullptr);
    }
    // The freed slots are taken again cleanly by the next read.
    ASSERT_EQ(dv_config_read(path.c_str()), 0);
    EXPECT_STREQ(config.vhosts[1].name, "b.org");
    EXPECT_EQ(config.vhosts[1].mime_count, 0);
    EXPECT_EQ(config.vhosts[0].dir_count, 1);
}

// Pages of the record that nothing wrote stay unbacked, so that a fork does
// not have to copy them. The last virtual-host slots are never used here.
TEST(ConfigInit, LeavesUnusedVirtualHostSlotsUntouched) {
    dv_config_init();
    dv_config_init();
    const long page = sysconf(_SC_PAGESIZE);
    auto first = reinterpret_cast<uintptr_t>(&config.vhosts[DV_MAX_VHOSTS - 16]);
    auto last = reinterpret_cast<uintptr_t>(&config.vhosts[DV_MAX_VHOSTS]);
    first = (first + page - 1) / page * page;
    last = last / page * page;
    std::string resident((last - first) / page, '\0');
    ASSERT_EQ(mincore(reinterpret_cast<void*>(first), last - first, reinterpret_cast<unsigned char*>(resident.data())),
              0);
    for (char r : resident) ASSERT_EQ(r & 1, 0) << "a page of an unused slot was written";
}

TEST(Defines, AddAndDeleteKeepOrderAndCase) {
    dv_config_init();
    dv_add_define("A");
    dv_add_define("B");
    dv_add_define("C");
    dv_add_define("B");
    dv_add_define("c");
    EXPECT_THAT(defined_names(), ElementsAre("HAS_CHROOT", "A", "B", "C", "c"));
    dv_delete_define("B");
    dv_delete_define("b");
    dv_delete_define("NEVER");
    EXPECT_THAT(defined_names(), ElementsAre("HAS_CHROOT", "A", "C", "c"));
    dv_delete_define("HAS_CHROOT");
    dv_delete_define("c");
    EXPECT_THAT(defined_names(), ElementsAre("A", "C"));
}

TEST(Defines, FullListRefusesMoreNames) {
    dorv_test::LogCapture log;
    dv_config_init();
    for (int i = 1; i < DV_MAX_DEFINES; i++) dv_add_define((std::string("N").append(std::to_string(i))).c_str());
    ASSERT_EQ(defined_names().size(), static_cast<size_t>(DV_MAX_DEFINES));
    dv_add_define("ONE_TOO_MANY");
    dv_add_define("N5");
    EXPECT_EQ(defined_names().size(), static_cast<size_t>(DV_MAX_DEFINES));
    EXPECT_EQ(config.defined[DV_MAX_DEFINES], nullptr);
    EXPECT_THAT(log.text(), HasSubstr(log_line("Config", "Too many defined names, ONE_TOO_MANY not defined")));
    // Deleting makes room again.
    dv_delete_define("N1");
    dv_add_define("ONE_TOO_MANY");
    EXPECT_EQ(defined_names().back(), "ONE_TOO_MANY");
    dv_config_init();
}

}  // namespace
