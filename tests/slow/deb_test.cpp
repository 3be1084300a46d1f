// The Debian packages as an operator meets them: `make deb` builds dorv and
// dorv-dev, lintian finds no error, and on this machine (as root) apt-get
// installs them, the server runs as the unit would run it, the log rotates,
// an edited configuration survives an upgrade and a purge leaves the machine
// as it was. Nothing is touched unless the package, its user and its
// directories are absent before; the package is purged afterwards.
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "../package/pkg_support.h"
#include "dorv_harness.h"

namespace dorv::pkg {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const milliseconds kBuildTimeout{300000};
const milliseconds kAptTimeout{180000};

// `make deb`'s script into `out`: the two package paths, or empty after a
// failure of the test.
std::vector<std::string> build_packages(const std::string& out) {
    e2e::RunOptions opts;
    opts.timeout = kBuildTimeout;
    auto r = e2e::run_process(std::string(DORV_SOURCE_DIR) + "/tools/make-deb",
                              {"make-deb", DORV_PROJECT_VERSION, DORV_SOURCE_DIR, out}, opts);
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    if (r.exit_status != 0) return {};
    auto paths = e2e::lines_of(r.out);
    EXPECT_EQ(paths.size(), 2u) << r.out;
    return paths;
}

// Why the machine is not fit for the package tests, or empty.
std::string missing_tools() {
    for (const char* tool : {"dpkg-buildpackage", "dh", "cmake"}) {
        if (!find_program(tool)) return std::string(tool) + " is not installed (Debian packages dpkg-dev, debhelper)";
    }
    return "";
}

e2e::ProcessResult run(const std::vector<std::string>& argv, milliseconds timeout = e2e::kCommandTimeout) {
    e2e::RunOptions opts;
    opts.timeout = timeout;
    std::vector<std::string> full{"env", "DEBIAN_FRONTEND=noninteractive", "LC_ALL=C.UTF-8"};
    full.insert(full.end(), argv.begin(), argv.end());
    return e2e::run_process("/usr/bin/env", full, opts);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool package_installed(const char* name) {
    auto r = run({"dpkg-query", "-W", "-f=${Status}", name});
    return r.exit_status == 0 && r.out.find("installed") != std::string::npos &&
           r.out.find("not-installed") == std::string::npos;
}

struct stat stat_of(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st;
}

TEST(DebianPackage, BuildsBothPackagesWithTheListedFilesAndNoLintianError) {
    if (const std::string why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    e2e::TempDir dir;
    const auto debs = build_packages(dir.path());
    ASSERT_EQ(debs.size(), 2u);
    EXPECT_THAT(debs[0], ::testing::MatchesRegex(".*/dorv_" DORV_PROJECT_VERSION "_[a-z0-9]+\\.deb"));
    EXPECT_THAT(debs[1], ::testing::MatchesRegex(".*/dorv-dev_" DORV_PROJECT_VERSION "_[a-z0-9]+\\.deb"));

    auto contents = run({"dpkg-deb", "-c", debs[0]});
    ASSERT_EQ(contents.exit_status, 0) << contents.err;
    for (const char* file :
         {"./usr/sbin/dorv", "./usr/sbin/dorv-acme", "./etc/dorv/dorv.conf", "./etc/dorv/mime.conf", "./etc/dorv/icons.conf",
          "./usr/lib/dorv/modules/mod_user.so", "./usr/lib/dorv/modules/mod_alias.so",
          "./usr/lib/dorv/modules/mod_denypath.so", "./usr/share/dorv/htdocs/index.html",
          "./usr/share/dorv/icons/folder.svg", "./usr/share/man/man8/dorv.8.gz", "./usr/share/man/man8/dorv-acme.8.gz", "./usr/share/man/man5/dorv.conf.5.gz",
          "./usr/share/doc/dorv/copyright", "./usr/share/doc/dorv/changelog.gz", "./lib/systemd/system/dorv.service",
          "./etc/logrotate.d/dorv", "./usr/bin/dorv-precompress", "./usr/share/man/man1/dorv-precompress.1.gz"}) {
        EXPECT_THAT(contents.out, HasSubstr(std::string(" ") + file + "\n")) << file;
    }
    // Nothing under /var/www: the default page is put there by postinst.
    EXPECT_THAT(contents.out, Not(HasSubstr("./var/")));
    auto dev = run({"dpkg-deb", "-c", debs[1]});
    for (const char* file : {"./usr/include/dorv/dv_module.h", "./usr/include/dorv/dv_config.h",
                             "./usr/include/dorv/dv_http.h", "/pkgconfig/dorv-module.pc\n"}) {
        EXPECT_THAT(dev.out, HasSubstr(file)) << file;
    }

    // The configuration files are conffiles; the Depends were computed.
    auto control = run({"dpkg-deb", "-I", debs[0]});
    EXPECT_THAT(control.out, ::testing::ContainsRegex("Depends: .*libc6 \\(>= "));
    e2e::TempDir meta;
    ASSERT_EQ(run({"dpkg-deb", "-e", debs[0], meta / "DEBIAN"}).exit_status, 0);
    EXPECT_EQ(meta.read("DEBIAN/conffiles"),
              "/etc/dorv/dorv.conf\n/etc/dorv/icons.conf\n/etc/dorv/mime.conf\n/etc/logrotate.d/dorv\n");

    auto lintian = find_program("lintian");
    if (!lintian) GTEST_SKIP() << "lintian is not installed (Debian package lintian)";
    auto checked = run({*lintian, "--fail-on", "error,warning", debs[0], debs[1]}, kBuildTimeout);
    EXPECT_EQ(checked.exit_status, 0) << checked.out << checked.err;
    EXPECT_THAT(checked.out, Not(HasSubstr("E: ")));
    EXPECT_THAT(checked.out, Not(HasSubstr("W: ")));
}

// The paths the package creates or removes; the test runs only when none of
// them is there.
const char* const kPackagePaths[] = {"/etc/dorv",     "/var/log/dorv",   "/usr/sbin/dorv",
                                     "/usr/lib/dorv", "/usr/share/dorv", "/etc/logrotate.d/dorv"};

// Purges the packages (and stops the server) whatever the test's outcome.
struct Purger {
    bool active = false;
    Background* server = nullptr;
    ~Purger() {
        if (server != nullptr) server->stop();
        if (active) run({"dpkg", "--purge", "dorv", "dorv-dev"}, kAptTimeout);
    }
};

// The lines of the unit's `key=` settings, in order.
std::vector<std::string> unit_lines(const std::string& unit, const std::string& key) {
    std::vector<std::string> out;
    for (const auto& line : e2e::lines_of(unit)) {
        if (line.rfind(key + "=", 0) == 0) out.push_back(line.substr(key.size() + 1));
    }
    return out;
}

// Runs a unit's command line as systemd would, with $MAINPID set.
e2e::ProcessResult run_unit_command(const std::string& command, pid_t main_pid) {
    return run({"/bin/sh", "-c", "MAINPID=" + std::to_string(main_pid) + "; " + command});
}

// Every <img> of the page at `target` answers 200; the number of them.
int answered_images(int port, const std::string& target) {
    const auto page = e2e::get(port, target);
    EXPECT_EQ(page.status(), 200) << target;
    const std::regex img(R"re(<img src="([^"]*)")re");
    int images = 0;
    for (auto it = std::sregex_iterator(page.body.begin(), page.body.end(), img); it != std::sregex_iterator(); ++it) {
        EXPECT_EQ(e2e::get(port, (*it)[1].str()).status(), 200) << (*it)[1].str();
        ++images;
    }
    return images;
}

TEST(DebianPackage, InstallsServesRotatesKeepsAnEditAndPurgesWithoutATrace) {
    if (::geteuid() != 0) GTEST_SKIP() << "installing a package needs root";
    if (const std::string why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    for (const char* p : {"dorv", "dorv-dev"}) {
        if (package_installed(p)) GTEST_SKIP() << "the package " << p << " is installed already: left alone";
    }
    if (::getpwnam("dorv") != nullptr || ::getgrnam("dorv") != nullptr) {
        GTEST_SKIP() << "a user or group dorv exists already: left alone";
    }
    for (const char* path : kPackagePaths) {
        if (exists(path)) GTEST_SKIP() << path << " exists already: left alone";
    }
    const bool had_www = exists("/var/www"), had_html = exists("/var/www/html");
    const bool had_default_page = exists("/var/www/html/index.dorv-debian.html");

    e2e::TempDir dir;
    const auto debs = build_packages(dir / "debs");
    ASSERT_EQ(debs.size(), 2u);

    Background server;
    Purger purger{true, &server};
    auto installed = run({"apt-get", "install", "-y", "-q", "--no-install-recommends", debs[0], debs[1]}, kAptTimeout);
    ASSERT_EQ(installed.exit_status, 0) << installed.out << installed.err;

    // The user, the log directory and the default page.
    const passwd* user = ::getpwnam("dorv");
    ASSERT_NE(user, nullptr);
    EXPECT_LT(user->pw_uid, 1000u) << "a system user";
    EXPECT_FALSE(exists(user->pw_dir)) << "no home directory is created";
    const struct stat logdir = stat_of("/var/log/dorv");
    EXPECT_TRUE(S_ISDIR(logdir.st_mode));
    EXPECT_EQ(logdir.st_uid, user->pw_uid);
    if (!had_default_page) {
        EXPECT_TRUE(exists("/var/www/html/index.dorv-debian.html"));
    }

    // The installed configuration passes the check.
    auto check = run({"/usr/sbin/dorv", "-t", "-C", "/etc/dorv/dorv.conf"});
    EXPECT_EQ(check.exit_status, 0) << check.err;
    EXPECT_EQ(check.out, "configuration OK\n");

    // The unit verifies now that its binary is there.
    const std::string unit = e2e::read_file("/lib/systemd/system/dorv.service").value_or("");
    if (auto analyze = find_program("systemd-analyze")) {
        auto verified = run({*analyze, "verify", "--man=no", "/lib/systemd/system/dorv.service"});
        EXPECT_EQ(verified.exit_status, 0) << verified.out << verified.err;
        auto security = run({*analyze, "security", "--offline=yes", "/lib/systemd/system/dorv.service"});
        std::smatch level;
        const std::regex overall("Overall exposure level for dorv.service: ([0-9.]+ [A-Z]+)");
        if (std::regex_search(security.out, level, overall)) {
            std::cout << "systemd-analyze security: exposure " << level[1] << "\n";
        }
    }

    // Started as the unit starts it, in the foreground, with the packaged
    // configuration on a test port and a module built against dorv-dev.
    const std::string hello = dir / "mod_hello.c";
    {
        auto readme = e2e::read_file(std::string(DORV_SOURCE_DIR) + "/README.md").value_or("");
        const std::string marker = "<!-- example module: mod_hello.c -->\n```c\n";
        const auto begin = readme.find(marker);
        ASSERT_NE(begin, std::string::npos);
        const auto end = readme.find("```", begin + marker.size());
        std::ofstream(hello) << readme.substr(begin + marker.size(), end - begin - marker.size());
    }
    auto built = run({"/bin/sh", "-c",
                      "cc -shared -fPIC $(pkg-config --cflags dorv-module) -std=c99 -Wall -Wextra -Werror " + hello +
                          " -o " + (dir / "mod_hello.so")});
    ASSERT_EQ(built.exit_status, 0) << built.out << built.err;
    const auto exec_start = unit_lines(unit, "ExecStart");
    ASSERT_EQ(exec_start.size(), 1u);
    EXPECT_EQ(exec_start[0], "/usr/sbin/dorv -C /etc/dorv/dorv.conf -l /var/log/dorv/dorv.log");
    std::string conf = e2e::read_file("/etc/dorv/dorv.conf").value_or("");
    const int port = e2e::free_port();
    ASSERT_TRUE(replace_once(conf, "\nListen 80\n", "\nListen " + std::to_string(port) + "\n"));
    conf += "LoadModule " + (dir / "mod_hello.so") + "\n";
    dir.write("dorv.conf", conf);
    const std::string log = "/var/log/dorv/dorv.log";
    const std::string access = "/var/log/dorv/access.log";
    ASSERT_TRUE(
        server.start("/usr/sbin/dorv", {"/usr/sbin/dorv", "-C", dir / "dorv.conf", "-l", log}, dir / "dorv.out"));
    ASSERT_TRUE(wait_until([&] { return port_accepts(port); }, e2e::kStartTimeout))
        << e2e::read_file(dir / "dorv.out").value_or("") << e2e::read_file(log).value_or("");

    // /var/www/html, as the user dorv: a file only root may read is refused,
    // one only dorv may read is served.
    const std::string html = "/var/www/html";
    std::ofstream(html + "/dorv-test-root.txt") << "root only\n";
    std::ofstream(html + "/dorv-test-user.txt") << "dorv only\n";
    ::chmod((html + "/dorv-test-root.txt").c_str(), 0600);
    ::chmod((html + "/dorv-test-user.txt").c_str(), 0600);
    ASSERT_EQ(::chown((html + "/dorv-test-user.txt").c_str(), user->pw_uid, user->pw_gid), 0);
    ::mkdir((html + "/dorv-test-dir").c_str(), 0755);
    std::ofstream(html + "/dorv-test-dir/a.txt") << "a\n";
    auto page = e2e::get(port, "/");
    EXPECT_EQ(page.status(), 200);
    if (!had_default_page) {
        EXPECT_THAT(page.body, HasSubstr("Dorv HTTPd works"));
    }
    EXPECT_THAT(page.header("Server").value_or(""), HasSubstr(") hello/1.0"));
    EXPECT_EQ(e2e::get(port, "/dorv-test-user.txt").body, "dorv only\n");
    EXPECT_EQ(e2e::get(port, "/dorv-test-root.txt").status(), 403);
    // A listing on a fresh directory shows the installed icons.
    EXPECT_EQ(answered_images(port, "/dorv-test-dir/"), 2);
    // The access lines in the packaged access log, combined format.
    EXPECT_TRUE(wait_until(
        [&] {
            return e2e::read_file(access).value_or("").find("\"GET /dorv-test-dir/ HTTP/1.1\" 200 ") !=
                   std::string::npos;
        },
        e2e::kStartTimeout))
        << e2e::read_file(access).value_or("") << e2e::read_file(log).value_or("");

    // The reload command refuses a broken configuration without signalling
    // the server; a good one goes through.
    const auto reload = unit_lines(unit, "ExecReload");
    ASSERT_EQ(reload.size(), 2u);
    const std::string packaged = e2e::read_file("/etc/dorv/dorv.conf").value_or("");
    std::ofstream("/etc/dorv/dorv.conf", std::ios::app) << "Lisen 81\n";
    auto refused = run_unit_command(reload[0], server.pid());
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_THAT(refused.err, HasSubstr("/etc/dorv/dorv.conf: Unknown directive `Lisen'"));
    auto starts = [&] {
        const std::string text = e2e::read_file(log).value_or("");
        size_t n = 0;
        for (auto at = text.find(" running...\n"); at != std::string::npos; at = text.find(" running...\n", at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(starts(), 1u) << "the server was signalled";
    std::ofstream("/etc/dorv/dorv.conf", std::ios::trunc) << packaged;
    for (const auto& command : reload) EXPECT_EQ(run_unit_command(command, server.pid()).exit_status, 0) << command;
    EXPECT_TRUE(wait_until([&] { return starts() == 2; }, e2e::kStartTimeout)) << "no reload";
    EXPECT_TRUE(server.alive());

    // logrotate with the packaged file (its postrotate signals the unit's
    // main process through systemd; here, the server under test).
    auto logrotate = find_program("logrotate");
    if (logrotate) {
        std::string rotate = e2e::read_file("/etc/logrotate.d/dorv").value_or("");
        const auto from = rotate.find("\tpostrotate\n"), to = rotate.find("\tendscript\n");
        ASSERT_NE(from, std::string::npos);
        ASSERT_NE(to, std::string::npos);
        rotate.replace(from, to - from, "\tpostrotate\n\t\tkill -USR1 " + std::to_string(server.pid()) + "\n");
        for (const char* line : {"daily", "rotate 14", "compress", "delaycompress"}) {
            EXPECT_THAT(rotate, HasSubstr(std::string("\t") + line + "\n")) << line;
        }
        EXPECT_THAT(rotate, Not(HasSubstr("\tcopytruncate\n")));
        dir.write("logrotate.conf", rotate);
        ::chmod((dir / "logrotate.conf").c_str(), 0644);
        auto rotated = run({*logrotate, "-f", "-s", dir / "logrotate.state", dir / "logrotate.conf"});
        EXPECT_EQ(rotated.exit_status, 0) << rotated.out << rotated.err;
        for (const std::string& file : {log, access}) {
            EXPECT_TRUE(exists(file + ".1")) << file;
            const struct stat fresh = stat_of(file);
            EXPECT_EQ(fresh.st_uid, 0u) << file;
            EXPECT_EQ(fresh.st_mode & 0777, 0640u) << file;
        }
        EXPECT_THAT(e2e::read_file(log + ".1").value_or(""), HasSubstr(" running...\n"));
        EXPECT_TRUE(wait_until(
            [&] {
                e2e::get(port, "/dorv-test-user.txt");
                return e2e::read_file(access).value_or("").find("/dorv-test-user.txt") != std::string::npos;
            },
            e2e::kStartTimeout))
            << "the server does not write to the new access log";
        EXPECT_THAT(e2e::read_file(access + ".1").value_or(""), HasSubstr("\"GET /dorv-test-dir/ HTTP/1.1\""));
    } else {
        ADD_FAILURE() << "logrotate is not installed (Debian package logrotate, in .ci/packages/package.txt)";
    }
    server.stop();
    for (const char* f : {"dorv-test-root.txt", "dorv-test-user.txt", "dorv-test-dir/a.txt"}) {
        ::unlink((html + "/" + f).c_str());
    }
    ::rmdir((html + "/dorv-test-dir").c_str());

    // An upgrade (the same packages again) keeps an edited configuration.
    std::ofstream("/etc/dorv/dorv.conf", std::ios::app) << "# edited by the operator\n";
    const std::string edited = e2e::read_file("/etc/dorv/dorv.conf").value_or("");
    auto again = run({"apt-get", "install", "-y", "-q", "--reinstall", debs[0], debs[1]}, kAptTimeout);
    ASSERT_EQ(again.exit_status, 0) << again.out << again.err;
    EXPECT_EQ(e2e::read_file("/etc/dorv/dorv.conf").value_or(""), edited);

    // Removing keeps the configuration and the logs; purging removes them,
    // the user and every directory the package made.
    auto removed = run({"apt-get", "remove", "-y", "-q", "dorv", "dorv-dev"}, kAptTimeout);
    ASSERT_EQ(removed.exit_status, 0) << removed.out << removed.err;
    EXPECT_FALSE(exists("/usr/sbin/dorv"));
    EXPECT_EQ(e2e::read_file("/etc/dorv/dorv.conf").value_or(""), edited);
    EXPECT_TRUE(exists(log + ".1"));
    // dorv-dev, without configuration files, is gone with the removal.
    EXPECT_FALSE(package_installed("dorv-dev"));
    auto purged = run({"apt-get", "purge", "-y", "-q", "dorv"}, kAptTimeout);
    ASSERT_EQ(purged.exit_status, 0) << purged.out << purged.err;
    purger.active = false;
    EXPECT_EQ(::getpwnam("dorv"), nullptr);
    EXPECT_EQ(::getgrnam("dorv"), nullptr);
    for (const char* path : kPackagePaths) EXPECT_FALSE(exists(path)) << path;
    EXPECT_EQ(exists("/var/www/html/index.dorv-debian.html"), had_default_page);
    EXPECT_EQ(exists("/var/www/html"), had_html);
    EXPECT_EQ(exists("/var/www"), had_www);
}

}  // namespace
}  // namespace dorv::pkg
