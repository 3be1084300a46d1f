// `make run` as a new user meets it: tools/run-site (what the target runs
// once the server is built) prints the URL of every port the server listens
// on only once it has started, says clearly why a start failed, and Ctrl-C
// (SIGINT to the whole foreground process group, as a terminal sends it)
// stops everything it started.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <functional>
#include <string>
#include <vector>

#include "../package/pkg_support.h"
#include "dorv_harness.h"

namespace dorv::pkg {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kRunSite = std::string(DORV_SOURCE_DIR) + "/tools/run-site";
constexpr milliseconds kRunTimeout{15000};

std::string url(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

// tools/run-site with `args` after the binary, in a process group of its own.
class RunSite : public ::testing::Test {
protected:
    e2e::TempDir dir;
    Background run;

    // Writes `conf` (with ${PORT} replaced by `port`) as DIR/site.conf.
    std::string write_conf(const std::string& conf, int port) {
        dir.write("site.conf", e2e::substitute(conf, {{"PORT", std::to_string(port)}, {"DIR", dir.path()}}));
        return dir / "site.conf";
    }

    bool start(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {kRunSite, DORV_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        return run.start(kRunSite, argv, dir / "run.out");
    }

    std::string output() const { return dir.read("run.out"); }

    // Waits until the banner's last line is out; false when the script ended
    // or the time ran out first.
    bool wait_banner() {
        return wait_until([&] { return output().find("Ctrl-C stops it") != std::string::npos || !run.alive(); },
                          kRunTimeout) &&
               output().find("Ctrl-C stops it") != std::string::npos;
    }

    // Starts the script with `args()` until its banner is out: a port picked
    // as free may be taken by another test in the meantime, and then
    // `args()` picks new ones.
    bool serve(const std::function<std::vector<std::string>()>& args) {
        constexpr int kAttempts = 3;
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            if (!start(args())) return false;
            if (wait_banner()) return true;
            if (output().find(" is taken") == std::string::npos) return false;
            run.wait_exit(kRunTimeout);
        }
        return false;
    }

    // What a terminal does on Ctrl-C; the script's wait status.
    std::optional<int> interrupt() {
        ::kill(-run.pid(), SIGINT);
        return run.wait_exit(kRunTimeout);
    }
};

TEST_F(RunSite, ServesTheExampleSiteOnThePortGivenUntilCtrlC) {
    int port = 0;
    int other = 0;
    // The bundled configuration; PORT replaces its Listen line.
    ASSERT_TRUE(serve([&] {
        port = e2e::free_port();
        other = e2e::free_port();
        return std::vector<std::string>{write_conf(bundled_config(), other), std::to_string(port)};
    })) << output();
    EXPECT_THAT(output(), HasSubstr(url(port)));
    EXPECT_THAT(output(), Not(HasSubstr(url(other))));
    // The banner comes once the server answers, after its start-up lines.
    EXPECT_LT(output().find("running..."), output().find("http://127.0.0.1:"));
    auto index = e2e::get(port, "/");
    EXPECT_EQ(index.status(), 200);
    // The access line goes to the configuration's access log; the verbose
    // lines the script asked for are not shown.
    EXPECT_TRUE(wait_until(
        [&] { return dir.read("access.log").find("\"GET / HTTP/1.1\" 200 ") != std::string::npos; }, kRunTimeout))
        << dir.read("access.log");
    EXPECT_THAT(output(), Not(HasSubstr("Server...... ")));

    const auto status = interrupt();
    ASSERT_TRUE(status) << "still running after SIGINT";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_THAT(output(), HasSubstr("Dorv HTTPd stopped."));
    EXPECT_TRUE(wait_until([&] { return !run.group_alive(); }, kRunTimeout)) << "a process was left running";
}

TEST_F(RunSite, NamesEveryPortTheConfigurationListensOn) {
    int first = 0;
    int second = 0;
    dir.mkdir("www");
    ASSERT_TRUE(serve([&] {
        first = e2e::free_port();
        second = e2e::free_port();
        return std::vector<std::string>{write_conf("Listen ${PORT} " + std::to_string(second) + "\nDocumentRoot " +
                                                       dir / "www" + "\nBeginDirectory " + dir / "www" +
                                                       "\nAllow all\nEndDirectory\n",
                                                   first)};
    })) << output();
    for (int port : {first, second}) {
        EXPECT_THAT(output(), HasSubstr(url(port)));
        EXPECT_EQ(e2e::get(port, "/").status(), 200);
    }
    EXPECT_THAT(output(), Not(HasSubstr(url(8080))));
    ASSERT_TRUE(interrupt());
}

TEST_F(RunSite, SaysWhichPortIsTakenAndHowToChooseAnother) {
    const int port = e2e::free_port();
    e2e::Fd holder = e2e::listen_loopback(port);
    ASSERT_TRUE(holder);
    ASSERT_TRUE(start({write_conf(bundled_config(), port)}));
    const auto status = run.wait_exit(kRunTimeout);
    ASSERT_TRUE(status) << output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    EXPECT_THAT(output(), HasSubstr("make run: port " + std::to_string(port) + " is taken"));
    EXPECT_THAT(output(), HasSubstr("make run PORT="));
    EXPECT_THAT(output(), Not(HasSubstr("http://")));
}

TEST(RunSiteArguments, AWrongPortOrConfigurationLineIsNamed) {
    e2e::TempDir dir;
    dir.write("bad.conf", "Listen 1\nDocumentRoot\n");
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {{dir / "bad.conf", "0"}, 2, "PORT must be a number from 1 to 65535, not '0'"},
        {{dir / "bad.conf", "65536"}, 2, "PORT must be a number from 1 to 65535"},
        {{dir / "bad.conf", "http"}, 2, "PORT must be a number from 1 to 65535"},
        {{dir / "missing.conf"}, 2, "cannot read the configuration"},
        {{dir / "bad.conf", std::to_string(e2e::free_port())}, 1, "Missing path at line 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> argv = {kRunSite, DORV_BINARY};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = e2e::run_process(kRunSite, argv);
        EXPECT_EQ(r.exit_status, c.status) << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.message));
        EXPECT_THAT(r.out, Not(HasSubstr("http://")));
    }
}

}  // namespace
}  // namespace dorv::pkg
