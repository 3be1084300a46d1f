// A configuration file using the language's features, read by the real
// server: what it serves and what it logs show that each line took effect.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dorv_expect.h"
#include "dorv_harness.h"

namespace dorv::e2e {
namespace {

using ::testing::ElementsAre;

TEST(ConfigFile, FeaturesOfTheLanguageTakeEffect) {
    TempDir dir;
    dir.write("my site/a.txt", "a");
    dir.write("my site/b.css", "b");
    dir.write("my site/c.html", "c");
    dir.write("my site/NOTES", "the notes");
    // Included, and its last line has no line feed.
    dir.write("extra.conf", "# included\nMIMEType .css text/css-included");
    const std::string lines[] = {
        "# CR LF line ends throughout",
        "Listen ${PORT}",
        "  DocumentRoot \"${DIR}/my site\"  ",
        "BeginDirectory '${DIR}/my site'",
        "\tAllow all",
        "EndDirectory",
        "BeginIf False",
        "This is not a directive",
        "EndIf",
        "BeginIfNot Defined HAS_CHROOT",
        "Neither is this",
        "EndIf",
        "BeginIf Defined has_chroot",  // names are case-sensitive: skipped
        "MIMEType .txt text/wrong",
        "EndIf",
        "Define MINE",
        "BeginIf defined MINE",  // condition types are not
        "mimetype .txt text/from-define",
        "EndIf",
        "BeginIf True",
        "BeginIf False",
        "MIMEType .html text/skipped",
        "EndIf",
        "MIMEType .html text/nested",
        "EndIf",
        "Include ${DIR}/extra.conf",
        "IncludeOptional ${DIR}/missing.conf",
        "ForceLog \"configured and ready\"",
        "FORCELOG two words",
        "Readme NOTES",
        "rootserves ON",  // no warning of a host served as root, should the test run as root
    };
    std::string config;
    for (const auto& line : lines) config += line + "\r\n";

    DorvServer server(dir);
    ASSERT_TRUE(server.start(config, {}, /*verbose=*/false));
    // Forced lines are written without -v, in order, before the start-up line.
    EXPECT_THAT(forced_texts(server.log()),
                ElementsAre("configured and ready", "two", "NOTE: Readme directive is deprecated.",
                            "Dorv/2.03C (Cygwin) running..."));

    const std::vector<std::pair<std::string, std::string>> types = {
        {"/a.txt", "text/from-define"}, {"/b.css", "text/css-included"}, {"/c.html", "text/nested"}};
    for (const auto& [target, type] : types) {
        SCOPED_TRACE(target);
        auto r = get(server.port(), target);
        EXPECT_EQ(r.status(), 200) << r.status_line;
        EXPECT_EQ(r.header("Content-Type"), type);
    }
    // Readme works like ReadmeFile.
    EXPECT_NE(get(server.port(), "/").body.find("<pre><code>the notes</code></pre>"), std::string::npos);
}

TEST(ConfigFile, APortAboveSixteenBitsListensOnItsLowBitsAndKeepsItsNumber) {
    TempDir dir;
    const int port = free_port();
    const int wide = port + 65536;
    DorvServer server(dir);
    ASSERT_TRUE(server.start("Listen " + std::to_string(wide) + "\n"));
    // The bad-request page names the port as configured.
    EXPECT_EQ(round_trip(port, "GET / HTTP/0.9\r\n\r\n").bytes, error_response(400, machine_hostname(), wide));
}

TEST(ConfigFile, ANegativePortFailsStartUpNamingTheLine) {
    TempDir dir;
    dir.write("dorv.conf", "# ports\nListen 8080 -1\n");
    auto r = run_dorv({"-v", "-C", dir / "dorv.conf"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_THAT(r.err, ::testing::HasSubstr("Config...... Port out of range at line 2\n"));
    EXPECT_THAT(r.err, ::testing::EndsWith("Could not read the config\n"));
}

TEST(ConfigFile, AListenWordOfNoFormFailsStartUpNamingTheLine) {
    for (const char* word : {"[::1", "1.2.3.4:", ":80", "999.1.1.1:80", "[::1]:99999", "80x", "localhost:80"}) {
        SCOPED_TRACE(word);
        TempDir dir;
        dir.write("dorv.conf", std::string("# ports\nListen 8080\nListen ") + word + "\n");
        auto r = run_dorv({"-v", "-C", dir / "dorv.conf"});
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_THAT(r.err, ::testing::HasSubstr(" at line 3\n"));
        EXPECT_THAT(r.err, ::testing::EndsWith("Could not read the config\n"));
    }
}

}  // namespace
}  // namespace dorv::e2e
