// Installing: `cmake --install` puts every file where the manual says,
// honours DESTDIR, and the installed tree works on its own: a module from
// outside the source tree builds against the installed pkg-config file, and
// the installed server runs the installed configuration with that module.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "../package/pkg_support.h"
#include "dorv_harness.h"

namespace dorv::pkg {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const char* const kInstalledFiles[] = {
    "sbin/dorv",
    "sbin/dorv-acme",
    "include/dorv/dv_config.h",
    "include/dorv/dv_http.h",
    "include/dorv/dv_module.h",
    "include/dorv/dv_server.h",
    "lib/pkgconfig/dorv-module.pc",
    "lib/dorv/modules/mod_alias.so",
    "lib/dorv/modules/mod_denypath.so",
    "lib/dorv/modules/mod_user.so",
    "share/man/man8/dorv.8",
    "share/man/man8/dorv-acme.8",
    "share/man/man5/dorv.conf.5",
    "etc/dorv/dorv.conf",
    "etc/dorv/mime.conf",
    "etc/dorv/icons.conf",
    "share/dorv/icons/folder.svg",
    "share/dorv/icons/back.svg",
    "share/dorv/htdocs/index.html",
    "share/dorv/htdocs/icons/generic.svg",
    "lib/systemd/system/dorv.service",
    "bin/dorv-precompress",
};

bool is_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

e2e::ProcessResult install(const std::string& prefix, const std::string& destdir = "") {
    auto cmake = find_program("cmake");
    if (!cmake) {
        ADD_FAILURE() << "cmake is not on PATH";
        return {};
    }
    std::vector<std::string> argv{"env"};
    if (!destdir.empty()) argv.push_back("DESTDIR=" + destdir);
    argv.insert(argv.end(), {*cmake, "--install", DORV_BUILD_DIR, "--prefix", prefix});
    e2e::RunOptions opts;
    opts.timeout = milliseconds{60000};
    return e2e::run_process("/usr/bin/env", argv, opts);
}

e2e::RunOptions in_dir(const std::string& cwd) {
    e2e::RunOptions opts;
    opts.cwd = cwd;
    return opts;
}

// The example module of the README, taken from the README itself so that
// the documented code is the code that is tested.
std::string readme_module() {
    auto readme = e2e::read_file(std::string(DORV_SOURCE_DIR) + "/README.md");
    if (!readme) return "";
    const std::string marker = "<!-- example module: mod_hello.c -->\n```c\n";
    auto begin = readme->find(marker);
    if (begin == std::string::npos) return "";
    begin += marker.size();
    auto end = readme->find("```", begin);
    return end == std::string::npos ? "" : readme->substr(begin, end - begin);
}

TEST(Install, DestdirStagesEveryFileUnderThePrefix) {
    e2e::TempDir dir;
    const std::string prefix = "/opt/dorv-test";
    auto r = install(prefix, dir / "stage");
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    for (const char* rel : kInstalledFiles) EXPECT_TRUE(is_file(dir / "stage" + prefix + "/" + rel)) << rel;
    EXPECT_FALSE(e2e::read_file(prefix + "/sbin/dorv")) << "written outside DESTDIR";

    // Paths inside the files name the final prefix, not the staging area.
    auto unit = e2e::read_file(dir / "stage" + prefix + "/lib/systemd/system/dorv.service");
    ASSERT_TRUE(unit);
    EXPECT_THAT(*unit, HasSubstr("\nExecStart=" + prefix + "/sbin/dorv -C " + prefix + "/etc/dorv/dorv.conf\n"));
    auto conf = e2e::read_file(dir / "stage" + prefix + "/etc/dorv/dorv.conf");
    ASSERT_TRUE(conf);
    EXPECT_THAT(*conf, HasSubstr("\nServerRoot \"" + prefix + "\"\n"));
    EXPECT_THAT(*conf, HasSubstr("\nDocumentRoot \"" + prefix + "/share/dorv/htdocs\"\n"));
    EXPECT_THAT(*conf, Not(HasSubstr(dir.path())));
    // Nothing in it speaks of the source tree; it says how to check it.
    for (const char* source_tree : {"make run", "build/", "source tree", "checkout"}) {
        EXPECT_THAT(*conf, Not(HasSubstr(source_tree))) << source_tree;
    }
    EXPECT_THAT(*conf, HasSubstr("dorv -t -C " + prefix + "/etc/dorv/dorv.conf"));
}

TEST(Install, InstallingAgainKeepsAnEditedConfiguration) {
    e2e::TempDir dir;
    const std::string prefix = dir / "p";
    ASSERT_EQ(install(prefix).exit_status, 0);
    const std::string conf = prefix + "/etc/dorv/dorv.conf";
    auto original = e2e::read_file(conf);
    ASSERT_TRUE(original);
    std::ofstream(conf, std::ios::app) << "Listen 9999\n";

    auto r = install(prefix);
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(e2e::read_file(conf), *original + "Listen 9999\n");
    EXPECT_EQ(e2e::read_file(conf + ".new"), original);
}

TEST(Install, SystemdUnitVerifies) {
    auto analyze = find_program("systemd-analyze");
    if (!analyze) GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
    e2e::TempDir dir;
    const std::string prefix = dir / "p";
    ASSERT_EQ(install(prefix).exit_status, 0);
    // The unit's syntax and its ExecStart binary; the manual pages it names
    // are not on this machine's MANPATH.
    auto r = e2e::run_process(*analyze,
                              {"systemd-analyze", "verify", "--man=no", prefix + "/lib/systemd/system/dorv.service"});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
}

TEST(Install, OutOfTreeModuleBuildsWithPkgConfigAndRunsInTheInstalledServer) {
    auto pkg_config = find_program("pkg-config");
    auto cc = find_program("cc");
    if (!pkg_config || !cc) GTEST_SKIP() << "pkg-config or cc is missing (Debian packages pkg-config, gcc)";
    e2e::TempDir dir;
    const std::string prefix = dir / "prefix";
    auto installed = install(prefix);
    ASSERT_EQ(installed.exit_status, 0) << installed.out << installed.err;

    // The module's author has only the installed tree: build it the way the
    // README says, as strict C.
    const std::string source = readme_module();
    ASSERT_FALSE(source.empty()) << "README.md lost its example module";
    dir.write("src/mod_hello.c", source);
    const std::string pc_path = "PKG_CONFIG_PATH=" + prefix + "/lib/pkgconfig";
    auto cflags = e2e::run_process("/usr/bin/env", {"env", pc_path, *pkg_config, "--cflags", "dorv-module"});
    ASSERT_EQ(cflags.exit_status, 0) << cflags.err;
    EXPECT_THAT(cflags.out, StartsWith("-I"));
    auto build = e2e::run_process("/usr/bin/env",
                                  {"env", pc_path, "/bin/sh", "-c",
                                   "cc -shared -fPIC $(pkg-config --cflags dorv-module) -std=c99 "
                                   "-pedantic -Wall -Wextra -Werror mod_hello.c -o mod_hello.so"},
                                  in_dir(dir / "src"));
    ASSERT_EQ(build.exit_status, 0) << build.out << build.err;
    // The server's operations, which a module may call too, compile alone.
    dir.write("src/uses_server.c", "#include <dv_server.h>\nint uses(void) { return dv_request_socket(); }\n");
    auto server_header = e2e::run_process("/usr/bin/env",
                                          {"env", pc_path, "/bin/sh", "-c",
                                           "cc -fsyntax-only $(pkg-config --cflags dorv-module) -std=c99 "
                                           "-pedantic -Wall -Wextra -Werror -include dv_module.h uses_server.c"},
                                          in_dir(dir / "src"));
    EXPECT_EQ(server_header.exit_status, 0) << server_header.out << server_header.err;

    // The installed configuration, on a free port, with the module loaded.
    auto conf = e2e::read_file(prefix + "/etc/dorv/dorv.conf");
    ASSERT_TRUE(conf);
    const int port = e2e::free_port();
    ASSERT_TRUE(replace_once(*conf, "\nListen 8080 [::]:8080\n", "\nListen " + std::to_string(port) + "\n"));
    *conf += "LoadModule " + (dir / "src/mod_hello.so") + "\n";
    dir.write("dorv.conf", *conf);

    Background server;
    const std::string log = dir / "dorv.log";
    ASSERT_TRUE(server.start(prefix + "/sbin/dorv", {prefix + "/sbin/dorv", "-C", dir / "dorv.conf", "-l", log, "-v"},
                             dir / "dorv.out"));
    ASSERT_TRUE(wait_until([&] { return e2e::read_file(log).value_or("").find(" running...\n") != std::string::npos; },
                           e2e::kStartTimeout))
        << e2e::read_file(log).value_or("") << e2e::read_file(dir / "dorv.out").value_or("");

    // The example site, its icons through the installed link, and the module.
    auto index = e2e::get(port, "/");
    EXPECT_EQ(index.status(), 200);
    EXPECT_EQ(index.body, e2e::read_file(prefix + "/share/dorv/htdocs/index.html"));
    EXPECT_THAT(index.header("Server").value_or(""), HasSubstr(") hello/1.0"));

    auto icon = e2e::get(port, "/icons/folder.svg");
    EXPECT_EQ(icon.status(), 200);
    EXPECT_EQ(icon.header("Content-Type").value_or(""), "image/svg+xml");

    auto listing = e2e::get(port, "/examples/");
    EXPECT_EQ(listing.status(), 200);
    EXPECT_THAT(listing.body, HasSubstr("<img src=\"/icons/folder.svg\" alt=\"icon\">"));

    auto refused = e2e::get(port, "/private/anything");
    EXPECT_EQ(refused.status(), 403);
    EXPECT_THAT(e2e::read_file(log).value_or(""), HasSubstr("refusing /private/anything"));
}

}  // namespace
}  // namespace dorv::pkg
