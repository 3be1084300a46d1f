// `make run` on a busy machine: the listening sockets once showed up seconds
// after the start-up line, and tools/run-site printed its fallback instead
// of the URL. It waits for them as long as the server runs. A stand-in for
// the server says that it runs, then listens only fifteen seconds later.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "../package/pkg_support.h"
#include "dorv_harness.h"

namespace dorv::pkg {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(RunSiteUnderLoad, WaitsForLateListeningSocketsWhileTheServerRuns) {
    auto python = find_program("python3");
    if (!python) GTEST_SKIP() << "python3 is not installed (Debian package python3)";
    e2e::TempDir dir;
    const int port = e2e::free_port();
    const std::string listen = "s.bind((\"0.0.0.0\", " + std::to_string(port) + "))\n";
    dir.write("late-server",
              "#!/bin/sh\n"
              "echo 'Config...... Going to listen at port " +
                  std::to_string(port) +
                  "' >&2\n"
                  "echo '[Fri Dec 25 00:00:00 UTC 2026] Dorv/2.03C (Cygwin) running...' >&2\n"
                  "sleep 15\n"
                  "exec " +
                  *python +
                  " -c 'import socket, time\n"
                  "s = socket.socket()\n"
                  "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n" +
                  listen +
                  "s.listen()\n"
                  "time.sleep(60)'\n");
    ASSERT_EQ(::chmod((dir / "late-server").c_str(), 0755), 0);
    dir.write("site.conf", "Listen " + std::to_string(port) + "\n");

    const std::string run_site = std::string(DORV_SOURCE_DIR) + "/tools/run-site";
    Background run;
    ASSERT_TRUE(run.start(run_site, {run_site, dir / "late-server", dir / "site.conf"}, dir / "run.out"));
    auto output = [&] { return dir.read("run.out"); };
    EXPECT_TRUE(wait_until([&] { return output().find("Ctrl-C stops it") != std::string::npos; }, milliseconds{40000}))
        << output();
    EXPECT_THAT(output(), HasSubstr("    http://127.0.0.1:" + std::to_string(port) + "/  (every local address)\n"));
    EXPECT_THAT(output(), Not(HasSubstr("could not be read")));
}

}  // namespace
}  // namespace dorv::pkg
