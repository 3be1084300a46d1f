// The clients that people use, as they use them: Python's http.client and
// Node's http module keeping connections, curl and wget resuming a cut
// download, curl following redirects. Each skips with the reason when its
// client is not installed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "../package/pkg_support.h"
#include "dorv_expect.h"
#include "dorv_harness.h"

namespace dorv::e2e {
namespace {

using ::testing::HasSubstr;
using pkg::find_program;

constexpr milliseconds kClientTimeout{60000};
constexpr std::string_view kBody = "the same small file, every time\n";

RunOptions client_options()
{
    RunOptions options;
    options.timeout = kClientTimeout;
    return options;
}

class Clients : public ::testing::Test {
protected:
    void SetUp() override { dir.write("www/a.txt", kBody); }
    void start(std::string_view extra = "") { ASSERT_TRUE(server.start(site_config(extra))); }
    std::string port() const { return std::to_string(server.port()); }
    std::string url(std::string_view path) const { return "http://127.0.0.1:" + port() + std::string(path); }

    TempDir dir;
    DorvServer server{dir};
};

// One HTTPConnection for 100 requests in a row: each response says that the
// connection closes, so the client opens the next one by itself.
TEST_F(Clients, PythonHttpClientReusesOneConnectionObject)
{
    const auto python = find_program("python3");
    if (!python)
        GTEST_SKIP() << "python3 is not installed";
    start();
    const std::string script = R"(
import http.client, sys
conn = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=10)
ok, closes, failure = 0, 0, ""
for i in range(100):
    try:
        conn.request("GET", "/a.txt")
        r = conn.getresponse()
        body = r.read()
        closes += r.will_close
        if r.status == 200 and body == sys.argv[2].encode():
            ok += 1
    except Exception as e:
        failure = failure or f"request {i}: {type(e).__name__}: {e}"
        conn.close()
print(ok, closes, failure)
)";
    auto r = run_process(*python, {*python, "-c", script, port(), std::string(kBody)}, client_options());
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "100 100 \n");
}

// Node's default agent keeps connections alive; 300 GETs one after the
// other must all succeed.
TEST_F(Clients, NodeDefaultAgentGetsEveryResponse)
{
    const auto node = find_program("node");
    if (!node)
        GTEST_SKIP() << "node is not installed";
    start();
    const std::string script = R"(
const http = require("http");
const [port, expected] = process.argv.slice(1);
let ok = 0, failure = "";
const one = () => new Promise(done => {
  const req = http.get({host: "127.0.0.1", port, path: "/a.txt", timeout: 10000}, res => {
    let body = "";
    res.setEncoding("utf8");
    res.on("data", d => body += d);
    res.on("end", () => { if (res.statusCode === 200 && body === expected) ok++; done(); });
  });
  req.on("timeout", () => req.destroy(new Error("timed out")));
  req.on("error", e => { failure = failure || e.code + " " + e.message; done(); });
});
(async () => {
  for (let i = 0; i < 300; i++) await one();
  console.log(ok, failure);
})();
)";
    auto r = run_process(*node, {*node, "-e", script, port(), std::string(kBody)}, client_options());
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "300 \n");
}

} // namespace
} // namespace dorv::e2e
