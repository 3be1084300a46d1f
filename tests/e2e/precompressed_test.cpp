// Precompressed br gzip: FILE.br and FILE.gz, made by tools/dorv-precompress,
// are sent instead of FILE as the request's Accept-Encoding allows, with the
// file's type, the sibling's length, Content-Encoding and Vary; a stale or
// denied sibling is not; ranges and HEAD take the encoded bytes; Chromium
// runs a script and a stylesheet that exist only as siblings of stubs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dorv_expect.h"
#include "dorv_harness.h"

namespace dorv::e2e {
namespace {

using ::testing::HasSubstr;

// Checks which bytes and headers the server sends when a file has encoded siblings on disk. The
// fixture writes scripts, has the precompress tool encode them and keeps the siblings of one only;
// each test then starts the server itself, so it can first change files or add configuration, and
// compares answers with the sibling read from disk. The tool's and the configuration's errors are
// tested without a server, and the browser test builds its own tree.
constexpr time_t kMtime = 1700000000;
const std::string kTool = std::string(DORV_SOURCE_DIR) + "/tools/dorv-precompress";

// Looks in /usr/bin alone, not along PATH: a program installed elsewhere counts as missing and the
// test is skipped.
bool installed(const char* program) { return access((std::string("/usr/bin/") + program).c_str(), X_OK) == 0; }

// The text is the same on every call, so tests call this again for the expected identity body
// instead of keeping a copy.
std::string script_text() {
    std::string text = "// a script that compresses well\n";
    for (int i = 0; i < 200; ++i) text += "var line" + std::to_string(i) + " = 'the same words again';\n";
    return text;
}

class Precompressed : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip raised in SetUp also keeps the test's body from running.
        if (!installed("gzip") || !installed("brotli"))
            GTEST_SKIP() << "gzip or brotli is not installed (Debian packages gzip, brotli)";
        dir.write("www/app.js", script_text());
        // A fixed time gives the stale-sibling test a known point to go below.
        dir.set_mtime("www/app.js", kMtime);
        dir.write("www/plain.js", script_text());  // no siblings
        const ProcessResult made = run_process(kTool, {kTool, dir / "www"});
        ASSERT_EQ(made.exit_status, 0) << made.err;
        // Two scripts times two codings make 4. Removing plain.js's pair afterwards leaves
        // siblings for app.js only.
        ASSERT_THAT(made.out, HasSubstr("4 sibling(s) written"));
        rm("www/plain.js.gz");
        rm("www/plain.js.br");
    }
    void rm(const std::string& rel) { ::unlink((dir / rel).c_str()); }
    ::testing::AssertionResult start(std::string_view extra = "") {
        // `extra` goes after the common directives. It is turned into a std::string because
        // operator+ does not join a string with a string_view.
        return server.start(
            site_config("MIMEType .js text/javascript\nPrecompressed br gzip\nETag on\n" + std::string(extra)));
    }
    Response ask(const std::string& target, const HeaderList& headers) { return get(server.port(), target, headers); }

    // `server` is built from `dir`, so `dir` must be declared first; it is then also destroyed
    // last.
    TempDir dir;
    DorvServer server{dir};
};

TEST_F(Precompressed, TheCodingFollowsAcceptEncodingAndDecodesToTheFile) {
    ASSERT_TRUE(start());
    const std::string br = dir.read("www/app.js.br");
    const std::string gz = dir.read("www/app.js.gz");
    // With an empty sibling, the body checks below would accept an empty answer.
    ASSERT_FALSE(br.empty());
    struct Case {
        std::string accept;
        // Empty means that the answer must carry no Content-Encoding at all.
        std::optional<std::string> coding;
        std::string body;
    };
    // The order matters: the tag checks after the loop pick cases by index. In the first case the
    // weights are equal and gzip is named first, yet br is expected, as in the order of the
    // Precompressed line; in the second, 1.0 against 0.5 turns it to gzip.
    const std::vector<Case> cases = {
        {"gzip, deflate, br", "br", br},
        {"gzip;q=1.0, br;q=0.5", "gzip", gz},  // the client's weights decide
        {"br;q=0, gzip", "gzip", gz},
        {"x-gzip", "gzip", gz},
        {"*", "br", br},
        {"*;q=0", {}, script_text()},
        {"br;q=0, gzip;q=0", {}, script_text()},
        {"identity", {}, script_text()},
        {"br;q=nonsense", {}, script_text()},
    };
    std::vector<std::string> tags;
    for (const Case& c : cases) {
        const Response r = ask("/app.js", {{"Accept-Encoding", c.accept}});
        EXPECT_EQ(r.status(), 200) << c.accept;
        EXPECT_EQ(r.header("Content-Encoding"), c.coding) << c.accept;
        EXPECT_EQ(r.header("Content-Type"), "text/javascript") << c.accept;
        EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size())) << c.accept;
        EXPECT_EQ(r.header("Vary"), "Accept-Encoding") << c.accept;  // the identity answer too
        // Compared inside EXPECT_TRUE, so a failure does not print the encoded bytes.
        EXPECT_TRUE(r.body == c.body) << c.accept;
        // A missing tag is stored as an empty string, which keeps tags and cases at the same
        // index; two missing tags would then fail as equal.
        tags.push_back(r.header("ETag").value_or(""));
    }
    // Each coding has a tag of its own.
    EXPECT_NE(tags[0], tags[1]);
    // Index 5 is "*;q=0", the first case answered with the plain file.
    EXPECT_NE(tags[1], tags[5]);
    EXPECT_NE(tags[0], tags[5]);
    // Without Accept-Encoding: the file itself, still with Vary.
    const Response none = ask("/app.js", {});
    EXPECT_FALSE(none.header("Content-Encoding"));
    EXPECT_EQ(none.header("Vary"), "Accept-Encoding");
    // A file without siblings varies by nothing.
    EXPECT_FALSE(ask("/plain.js", {{"Accept-Encoding", "br"}}).header("Vary"));

    // curl decodes each to the very bytes of the file.
    const std::string url = "http://" + local_host(server.port()) + "/app.js";
    for (const char* accept : {"br", "gzip", "identity"}) {
        // The explicit header replaces the list that --compressed would send, so each pass offers
        // one coding, while curl still decodes the answer.
        const ProcessResult r = curl({"--compressed", "-H", std::string("Accept-Encoding: ") + accept, url});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_TRUE(r.out == script_text()) << accept;
    }
}

TEST_F(Precompressed, AStaleOrDeniedSiblingIsNotSent) {
    dir.set_mtime("www/app.js.br", kMtime - 1);  // older than the file
    // br is ruled out by its age and gz by this section, which names the file itself, so the
    // client's offer of both must end in the plain file.
    ASSERT_TRUE(start("BeginDirectory ${DIR}/www/app.js.gz\nDeny all\nEndDirectory\n"));
    const Response r = ask("/app.js", {{"Accept-Encoding", "br, gzip"}});
    EXPECT_FALSE(r.header("Content-Encoding"));
    EXPECT_TRUE(r.body == script_text());
    EXPECT_FALSE(r.header("Vary"));  // no sibling could be sent
}

TEST_F(Precompressed, RangesAndHeadTakeTheEncodedBytes) {
    ASSERT_TRUE(start());
    const std::string br = dir.read("www/app.js.br");
    const Response part = ask("/app.js", {{"Accept-Encoding", "br"}, {"Range", "bytes=2-9"}});
    EXPECT_EQ(part.status(), 206);
    EXPECT_EQ(part.header("Content-Range"), "bytes 2-9/" + std::to_string(br.size()));
    // Range ends are inclusive: bytes 2 to 9 are 9 - 2 + 1 = 8 bytes from offset 2, counted in the
    // encoded sibling.
    EXPECT_TRUE(part.body == br.substr(2, 8));
    EXPECT_EQ(part.header("Content-Encoding"), "br");
    const Response head = parse_response(
        fetch(server.port(),
              make_request("HEAD", "/app.js", {{"Host", local_host(server.port())}, {"Accept-Encoding", "br"}})));
    EXPECT_EQ(head.header("Content-Length"), std::to_string(br.size()));
    EXPECT_TRUE(head.body.empty());
    // The listing shows the siblings as files of their own.
    EXPECT_THAT(ask("/", {}).body, HasSubstr("app.js.br"));
}

TEST(PrecompressedTool, SaysHowToUseItAndRefusesAMissingDirectory) {
    // The argument list includes argv[0], hence the path given twice.
    const ProcessResult help = run_process(kTool, {kTool, "--help"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_THAT(help.out, HasSubstr("Usage: dorv-precompress"));
    EXPECT_EQ(run_process(kTool, {kTool, "/nonexistent/dir"}).exit_status, 2);
    EXPECT_EQ(run_process(kTool, {kTool}).exit_status, 2);
}

TEST(PrecompressedConfig, AnUnknownCodingIsALineNumberedError) {
    TempDir dir;
    dir.write("dorv.conf", "Listen 0\nPrecompressed br zstd\n");
    const ProcessResult r = run_dorv({"-C", dir / "dorv.conf", "-v"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_THAT(r.err, HasSubstr("Unknown coding at line 2"));
}

// The page's script and stylesheet are stubs; only their br siblings hold
// what draws the page.
TEST(PrecompressedBrowser, ChromiumRunsAScriptAndAStylesheetSentAsBrSiblings) {
    if (!installed("brotli")) GTEST_SKIP() << "brotli is not installed (Debian package brotli)";
    std::string chromium = "/usr/bin/chromium";
    if (access(chromium.c_str(), X_OK) != 0) GTEST_SKIP() << "Chromium is not installed (Debian package chromium)";
    TempDir dir;
    dir.write("www/index.html",
              "<!DOCTYPE html>\n<html><head><link rel=\"stylesheet\" href=\"app.css\"></head>\n"
              "<body><p id=\"out\">not drawn</p><script src=\"app.js\"></script></body></html>\n");
    dir.write("www/app.js", "// stub\n");
    dir.write("www/app.css", "/* stub */\n");
    // The text can come out right only if both siblings are used: the stub script would leave "not
    // drawn", and the stub stylesheet would leave the default colour instead of rgb(0, 128, 0).
    dir.write("real.js",
              "var out = document.getElementById('out');\n"
              "out.textContent = 'drawn in ' + getComputedStyle(out).color;\n");
    dir.write("real.css", "#out { color: rgb(0, 128, 0); }\n");
    for (const char* name : {"js", "css"}) {
        const std::string real = dir / (std::string("real.") + name);
        const std::string sibling = dir / (std::string("www/app.") + name + ".br");
        // brotli is called directly because the sibling must hold other content than the file it
        // stands beside.
        const ProcessResult r = run_process("/usr/bin/brotli", {"brotli", "-q", "11", "-o", sibling, real});
        ASSERT_EQ(r.exit_status, 0) << r.err;
        // Equal times are enough for a sibling to be sent; only an older one counts as stale.
        dir.set_mtime(std::string("www/app.") + name, kMtime);
        dir.set_mtime(std::string("www/app.") + name + ".br", kMtime);
    }
    DorvServer server(dir);
    // The page has a doctype, and in standards mode a browser ignores a stylesheet that is not
    // sent as text/css, so the types are needed here.
    ASSERT_TRUE(
        server.start(site_config("MIMEType .js text/javascript\nMIMEType .css text/css\n"
                                 "MIMEType .html text/html\nDirectoryIndex index.html\n"
                                 "Precompressed br gzip\n")));
    std::vector<std::string> argv = {chromium,
                                     "--headless",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-dev-shm-usage",
                                     "--user-data-dir=" + dir / "profile"};
    // Chromium refuses to start as root with its sandbox on.
    if (::geteuid() == 0) argv.push_back("--no-sandbox");
    // Prints the page's DOM to standard output after loading, so the text set by the script can be
    // read from r.out.
    argv.push_back("--dump-dom");
    argv.push_back("http://" + local_host(server.port()) + "/");
    RunOptions opts;
    opts.timeout = std::chrono::milliseconds(60000);
    const ProcessResult r = run_process(chromium, argv, opts);
    EXPECT_THAT(r.out, HasSubstr("drawn in rgb(0, 128, 0)")) << r.err.substr(0, 2000);
}

}  // namespace
}  // namespace dorv::e2e
