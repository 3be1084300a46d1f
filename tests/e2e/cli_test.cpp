// The command line: version text, option errors, start-up failures, the
// verbose banner and where each kind of output goes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "dorv_harness.h"

namespace dorv::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kBanner = "............ This is Dorv HTTPd, version 2.03C\n";

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
    return n;
}

TEST(CommandLine, VersionPrintsTheVersionAndUsageWithTheProgramName) {
    for (const std::string option : {"-V", "--version"}) {
        SCOPED_TRACE(option);
        // The usage line names the program as it was called.
        auto r = run_process(DORV_BINARY, {"my-dorv", option, "--nonsense"});
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.err, "");
        auto lines = lines_of(r.out);
        ASSERT_EQ(lines.size(), 9u) << r.out;
        EXPECT_EQ(lines[0], "Dorv HTTPd Dorv/2.03C");
        EXPECT_FALSE(lines[1].empty());
        EXPECT_FALSE(lines[2].empty());
        // Everything from the empty line on is fixed, byte for byte.
        std::string usage =
            "\n"
            "Usage: my-dorv [--config|-C config] [--verbose|-v] [--version|-V]\n"
            "--config  | -C config      : Specify config\n"
            "--logfile | -l logfile     : Specify logfile\n"
            "--verbose | -v             : Verbose mode\n"
            "--version | -V             : Version information\n";
        ASSERT_GE(r.out.size(), usage.size());
        EXPECT_EQ(r.out.substr(r.out.size() - usage.size()), usage);
    }
}

TEST(CommandLine, OptionsBeforeVersionTakeEffect) {
    auto r = run_dorv({"-v", "-V"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, kBanner);
    EXPECT_THAT(r.out, HasSubstr("Dorv HTTPd Dorv/2.03C\n"));
}

TEST(CommandLine, BadArgumentsEndWithAMessageAndStatusOne) {
    TempDir dir;
    dir.write("bad.conf", "Listen 1\nNoSuchDirective here\n");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"-C"}, "Missing argument\n"},
        {{"--config"}, "Missing argument\n"},
        {{"-l"}, "Missing argument\n"},
        {{"--logfile"}, "Missing argument\n"},
        {{"--nonsense", "-V"}, "Unknown option: --nonsense\n"},
        {{"--config=x"}, "Unknown option: --config=x\n"},
        {{"-"}, "Unknown option: -\n"},
        {{"-vC", "x"}, "Unknown option: -vC\n"},
        {{"--help"}, "Unknown option: --help\n"},
        {{"-l", dir / "no/such/dir/x.log"}, "Failed to open logfile\n"},
        {{"-C", dir / "missing.conf"}, "Could not read the config\n"},
        {{"-C", dir / "bad.conf"}, "Could not read the config\n"},
        // The value of -C is the next argument, whatever it looks like.
        {{"-C", "-v"}, "Could not read the config\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        RunOptions opts;
        opts.cwd = dir.path();
        auto r = run_dorv(c.args, opts);
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

TEST(CommandLine, WithoutConfigOptionTheDefaultPathIsRead) {
    // A word without a leading dash is skipped, not taken as the config.
    TempDir dir;
    dir.write("serve.conf", "Listen 0\n");
    RunOptions opts;
    opts.cwd = dir.path();
    auto r = run_dorv({"-v", "serve.conf"}, opts);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_THAT(r.err, HasSubstr("Config...... Reading /cygdrive/c/Dorv/etc/dorv.conf\n"));
    EXPECT_THAT(r.err, Not(HasSubstr("serve.conf")));
    EXPECT_THAT(r.err, ::testing::EndsWith("Could not read the config\n"));
}

TEST(CommandLine, VerboseConfigErrorNamesTheLine) {
    TempDir dir;
    dir.write("bad.conf", "# comment\n\nNoSuchDirective here\n");
    auto r = run_dorv({"-v", "-C", dir / "bad.conf"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_THAT(r.err, HasSubstr(kBanner));
    EXPECT_THAT(r.err, HasSubstr("Config...... Unknown directive `NoSuchDirective' at line 3\n"));
    EXPECT_THAT(r.err, ::testing::EndsWith("Could not read the config\n"));
}

TEST(CommandLine, PortInUseFailsStartUp) {
    TempDir dir;
    int port = free_port();
    Fd holder = listen_loopback(port);
    ASSERT_TRUE(holder);
    dir.write("dorv.conf", "Listen " + std::to_string(port) + "\n");

    auto quiet = run_dorv({"-C", dir / "dorv.conf"});
    EXPECT_EQ(quiet.exit_status, 1);
    EXPECT_EQ(quiet.err, "Could not initialize the server\n");

    auto verbose = run_dorv({"-C", dir / "dorv.conf", "-v"});
    EXPECT_EQ(verbose.exit_status, 1);
    EXPECT_THAT(verbose.err, HasSubstr("Server...... Bind failure\n"));
    EXPECT_THAT(verbose.err, ::testing::EndsWith("Could not initialize the server\n"));
}

TEST(CommandLine, BannerGoesToTheLogInForceWhenVerboseIsGiven) {
    TempDir dir;
    const std::string missing = dir / "missing.conf";

    // -v before -l: the banner is already on standard error.
    auto before = run_dorv({"-v", "-l", dir / "x.log", "-C", missing});
    EXPECT_EQ(before.err, kBanner + "Could not read the config\n");
    EXPECT_THAT(dir.read("x.log"), Not(HasSubstr("This is Dorv")));
    EXPECT_THAT(dir.read("x.log"), HasSubstr("Config...... Could not open the file\n"));

    // -l before -v: banner and reader messages in the file; the start-up
    // message itself still on standard error.
    auto after = run_dorv({"-l", dir / "y.log", "-v", "-v", "-C", missing});
    EXPECT_EQ(after.err, "Could not read the config\n");
    EXPECT_EQ(count_of(dir.read("y.log"), "This is Dorv"), 1u);
    EXPECT_THAT(dir.read("y.log"), ::testing::StartsWith(kBanner));

    // A second -l replaces the first: a.log stays empty.
    auto twice = run_dorv({"-l", dir / "a.log", "-l", dir / "b.log", "-v", "-C", missing});
    EXPECT_EQ(twice.exit_status, 1);
    EXPECT_TRUE(dir.exists("a.log"));
    EXPECT_EQ(dir.read("a.log"), "");
    EXPECT_THAT(dir.read("b.log"), HasSubstr(kBanner));
}

TEST(CommandLine, StartUpLineIsForcedAndTheLogIsAppended) {
    // Without -v the log holds nothing but forced lines; a server with no
    // ports at all still starts.
    TempDir dir;
    const std::string earlier = "earlier line\n";
    dir.write("dorv.log", earlier);
    DorvServer server(dir);
    server.keep_existing_log();
    // RootServes on: a server started as root writes no warning either.
    ASSERT_TRUE(server.start("# no ports at all\nRootServes on\n", {}, false));
    server.stop();
    std::string log = server.log();
    ASSERT_THAT(log, ::testing::StartsWith(earlier));
    static const std::regex line(R"(\[[A-Z][a-z]{2} [A-Z][a-z]{2} \d{2} \d{2}:\d{2}:\d{2} \S+ \d{4}\] )"
                                 R"(Dorv/2\.03C \(Cygwin\) running\.\.\.\n)");
    std::string rest = log.substr(earlier.size());
    EXPECT_TRUE(std::regex_match(rest, line)) << rest;
}

}  // namespace
}  // namespace dorv::e2e
