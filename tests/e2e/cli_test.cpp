// The command line: version text, option errors, start-up failures, the
// verbose banner and where each kind of output goes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
            "Usage: my-dorv [--config|-C config] [--logfile|-l logfile] [--verbose|-v] [--version|-V]\n"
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
        {{"--check=x"}, "Unknown option: --check=x\n"},
        {{"-l", dir / "no/such/dir/x.log"}, "Failed to open logfile\n"},
        // The specified line, then the reason with the file and its line.
        {{"-C", dir / "missing.conf"}, "Could not read the config\n" + dir / "missing.conf: Could not open the file\n"},
        {{"-C", dir / "bad.conf"},
         "Could not read the config\n" + dir / "bad.conf: Unknown directive `NoSuchDirective' at line 2\n"},
        // The value of -C is the next argument, whatever it looks like.
        {{"-C", "-v"}, "Could not read the config\n-v: Could not open the file\n"},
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

    // The port and the reason, without -v as well.
    const std::string reason = "Bind failure on port " + std::to_string(port) + ": Address already in use (EADDRINUSE)";
    auto quiet = run_dorv({"-C", dir / "dorv.conf"});
    EXPECT_EQ(quiet.exit_status, 1);
    EXPECT_EQ(quiet.err, "Could not initialize the server\n" + reason + "\n");

    // With -v the diagnostic line has said it already.
    auto verbose = run_dorv({"-C", dir / "dorv.conf", "-v"});
    EXPECT_EQ(verbose.exit_status, 1);
    EXPECT_THAT(verbose.err, HasSubstr("Server...... " + reason + "\n"));
    EXPECT_THAT(verbose.err, ::testing::EndsWith("\nCould not initialize the server\n"));
}

TEST(CommandLine, APortBelow1024WithoutTheRightToBindItIsNamed) {
    // Root gives the server up the capability; anyone else has not got it.
    const bool root = ::geteuid() == 0;
    if (root && !has_capability(CAP_SETPCAP)) GTEST_SKIP() << "taking CAP_NET_BIND_SERVICE needs CAP_SETPCAP";
    int port = 0;
    for (int candidate = 1023; candidate > 1000 && port == 0; --candidate) {
        // Without the capability the bind fails before the port is looked
        // at; with it, a free port is picked so that the test is not fooled.
        if (!root) {
            port = candidate;
            break;
        }
        Fd probe(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(candidate));
        if (::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) port = candidate;
    }
    ASSERT_NE(port, 0) << "no free port from 1001 to 1023";
    TempDir dir;
    DorvServer server(dir);
    if (root) server.drop_capability(CAP_NET_BIND_SERVICE);
    EXPECT_FALSE(server.start("Listen " + std::to_string(port) + "\n", {}, false));
    EXPECT_EQ(server.stderr_text(), "Could not initialize the server\nBind failure on port " + std::to_string(port) +
                                        ": Permission denied (EACCES)\n");
}

TEST(CommandLine, ReasonNamesTheIncludedFileAndItsLine) {
    TempDir dir;
    dir.write("dorv.conf", "Listen 1\nIncludeOptional " + dir / "absent.conf\nInclude " + dir / "sub.conf\n");
    dir.write("sub.conf", "# one\n\"\"\n");
    auto r = run_dorv({"-C", dir / "dorv.conf"});
    EXPECT_EQ(r.exit_status, 1);
    // The optional file that is missing is not the reason; a line that the
    // diagnostic log passes over in silence still gets one.
    EXPECT_EQ(r.err, "Could not read the config\n" + dir / "sub.conf: This line cannot be read at line 2\n");
}

TEST(CommandLine, HelpListsTheOptionsTheDefaultFileAndTheManualPages) {
    for (const std::string option : {"-h", "--help"}) {
        SCOPED_TRACE(option);
        auto r = run_process(DORV_BINARY, {"dorv", "-v", option, "--nonsense"});
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.err, kBanner);
        EXPECT_THAT(r.out, ::testing::StartsWith("Usage: dorv [options]\n"));
        for (const char* text :
             {"-C, --config FILE", "-l, --logfile FILE", "-t, --check", "-v, --verbose", "-V, --version", "-h, --help",
              "/cygdrive/c/Dorv/etc/dorv.conf", "dorv(8)", "dorv.conf(5)", "/share/man"}) {
            EXPECT_THAT(r.out, HasSubstr(text));
        }
    }
}

// -t reads the configuration as a start would, binds nothing and reports.
TEST(CommandLine, CheckReportsTheConfigurationWithoutBinding) {
    TempDir dir;
    const int port = free_port();
    Fd holder = listen_loopback(port);
    ASSERT_TRUE(holder);
    const std::string modules = DORV_TEST_MODULE_DIR;
    struct Case {
        std::string name;
        std::string config;
        int status;
        std::string out;
        std::string err;
    };
    const std::string listen = "Listen " + std::to_string(port) + "\n";
    const std::vector<Case> cases = {
        // The port is taken by the test: a check that bound it would fail.
        {"good", listen + "Include ${DIR}/types.conf\nLoadModule " + modules + "/mod_error.so\nRootServes on\n", 0,
         "configuration OK\n", ""},
        {"bad-line", listen + "\nDocumentRoot\n", 1, "",
         "Could not read the config\n${DIR}/bad-line.conf: Missing path at line 3\n"},
        {"missing-include", listen + "Include ${DIR}/none.conf\n", 1, "",
         "Could not read the config\n${DIR}/none.conf: Could not open the file\n"},
        {"module-refuses", listen + "LoadModule " + modules + "/mod_error.so\nErrorDirective x\n", 1, "",
         "Could not read the config\n${DIR}/module-refuses.conf: ErrorDirective is refused (2 words) at line 3\n"},
        // Certificates are read as a start reads them, and the file names
        // the whole-file checks that follow the last line.
        {"certificate-missing",
         listen + "ListenTLS " + std::to_string(port) +
             "\nTLSCertificate ${DIR}/none.pem\nTLSCertificateKey ${DIR}/none.key\n",
         1, "",
         "Could not read the config\n${DIR}/certificate-missing.conf: Could not open the certificate ${DIR}/none.pem "
         "at line 3: No such file or directory\n"},
        {"tls-without-certificate", listen + "ListenTLS " + std::to_string(port) + "\n", 1, "",
         "Could not read the config\n${DIR}/tls-without-certificate.conf: No certificate for ListenTLS at line 2\n"},
    };
    dir.write("types.conf", "MIMEType .x text/x-test\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = c.name + ".conf";
        dir.write(file, substitute(c.config, {{"DIR", dir.path()}}));
        for (const std::string option : {"-t", "--check"}) {
            auto r = run_dorv({option, "-C", dir / file});
            EXPECT_EQ(r.exit_status, c.status);
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.err, substitute(c.err, {{"DIR", dir.path()}}));
        }
    }
    // What a start as root refuses, the check refuses too.
    dir.write("root.conf", listen + "RootServes off\n");
    auto root = run_dorv({"-t", "-C", dir / "root.conf"});
    if (::geteuid() == 0) {
        EXPECT_EQ(root.exit_status, 1);
        EXPECT_EQ(root.out, "");
        EXPECT_THAT(root.err, HasSubstr("Refusing to serve the main host"));
        EXPECT_THAT(root.err, ::testing::EndsWith("Refusing to serve as root\n"));
    } else {
        EXPECT_EQ(root.exit_status, 0);
        EXPECT_EQ(root.out, "configuration OK\n");
    }
}

TEST(CommandLine, BannerGoesToTheLogInForceWhenVerboseIsGiven) {
    TempDir dir;
    const std::string missing = dir / "missing.conf";

    // -v before -l: the banner is already on standard error.
    // The log goes to a file, so the reason is on standard error as well.
    const std::string reason = missing + ": Could not open the file\n";
    auto before = run_dorv({"-v", "-l", dir / "x.log", "-C", missing});
    EXPECT_EQ(before.err, kBanner + "Could not read the config\n" + reason);
    EXPECT_THAT(dir.read("x.log"), Not(HasSubstr("This is Dorv")));
    EXPECT_THAT(dir.read("x.log"), HasSubstr("Config...... Could not open the file\n"));

    // -l before -v: banner and reader messages in the file; the start-up
    // message itself still on standard error.
    auto after = run_dorv({"-l", dir / "y.log", "-v", "-v", "-C", missing});
    EXPECT_EQ(after.err, "Could not read the config\n" + reason);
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
