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

using pkg::find_program;
using ::testing::HasSubstr;

constexpr milliseconds kClientTimeout{60000};
constexpr std::string_view kBody = "the same small file, every time\n";

RunOptions client_options() {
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
TEST_F(Clients, PythonHttpClientReusesOneConnectionObject) {
    const auto python = find_program("python3");
    if (!python) GTEST_SKIP() << "python3 is not installed";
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
TEST_F(Clients, NodeDefaultAgentGetsEveryResponse) {
    const auto node = find_program("node");
    if (!node) GTEST_SKIP() << "node is not installed";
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

// Directories whose names hold bytes that mean something in a URL, asked
// for without their slash: the redirect must lead curl back to them.
TEST_F(Clients, CurlFollowsTheRedirectOfEveryDirectoryName) {
    struct Case {
        std::string name;
        std::string target;  // the name as a client writes it in a URL
    };
    const Case cases[] = {
        {"hash#dir", "hash%23dir"},
        {"q?dir", "q%3Fdir"},
        {"100%dir", "100%25dir"},
        {"sp ace", "sp%20ace"},
        {"\xc3\xa9t\xc3\xa9", "%C3%A9t%C3%A9"},
        {"br[ack]ets{and}|pipe^`", "br%5Back%5Dets%7Band%7D%7Cpipe%5E%60"},
        {"a\"q<t>", "a%22q%3Ct%3E"},
        {"plain-._~!$&'()*+,;=:@", "plain-._~!$&'()*+,;=:@"},
    };
    for (const Case& c : cases) dir.write("www/odd/" + c.name + "/index.html", "inside " + c.name);
    start("DirectoryIndex index.html\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = curl({"-L", "--max-redirs", "3", "-w", "\n%{http_code} %{num_redirects}", url("/odd/" + c.target)});
        ASSERT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.out, "inside " + c.name + "\n200 1");
    }
}

// A file large enough to go out in many pieces, with a pattern that shows
// any lost, repeated or shifted byte.
std::string download_body() {
    std::string big;
    for (int i = 0; big.size() < 2 * 1024 * 1024 + 333; ++i)
        big += std::to_string(i * 7919) + (i % 13 == 0 ? "\n" : ",");
    return big;
}

TEST_F(Clients, CurlResumesACutDownload) {
    const std::string big = download_body();
    dir.write("www/big.bin", big);
    start();
    // What a download cut in the middle left behind.
    dir.write("dl/big.bin", big.substr(0, big.size() / 2 + 7));
    auto r = curl({"-C", "-", "-D", dir / "headers.txt", "-o", dir / "dl/big.bin", url("/big.bin")});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_THAT(dir.read("headers.txt"), HasSubstr("HTTP/1.1 206 Partial Content\r\n"));
    EXPECT_TRUE(dir.read("dl/big.bin") == big) << "the resumed file differs from the served one";
}

TEST_F(Clients, WgetResumesACutDownload) {
    const auto wget = find_program("wget");
    if (!wget) GTEST_SKIP() << "wget is not installed (Debian package wget)";
    const std::string big = download_body();
    dir.write("www/big.bin", big);
    start();
    dir.write("dl/big.bin", big.substr(0, big.size() / 3));
    RunOptions options = client_options();
    options.cwd = dir / "dl";
    auto r = run_process(
        *wget, {*wget, "--no-config", "--no-proxy", "-c", "-S", "-nv", "-T", "10", "-t", "1", url("/big.bin")},
        options);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("HTTP/1.1 206 Partial Content"));
    EXPECT_TRUE(dir.read("dl/big.bin") == big) << "the resumed file differs from the served one";
}

}  // namespace
}  // namespace dorv::e2e
