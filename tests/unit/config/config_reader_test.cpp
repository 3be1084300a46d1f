// The configuration language: every directive, the failure messages with
// their line numbers, quoting, conditional blocks and includes, observed in
// the configuration record and in the log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cm_log.h"
#include "config_test_support.h"
#include "dv_config.h"
#include "keepalive_settings.h"
#include "listen_addresses.h"
#include "listen_settings.h"
#include "net_address.h"
#include "proxy_settings.h"
#include "server.h"

using dorv_test::CwdGuard;
using dorv_test::defined_names;
using dorv_test::is_defined;
using dorv_test::log_line;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Shared fixture for the configuration tests. GoogleTest builds a new object for each test, so the
// directory, the log capture and the working-directory guard are per test, while config and the
// settings in dv_listen, dv_keepalive and dv_proxy are globals that outlive it. Reads within one
// test add to what earlier reads left; a test that wants an empty record again calls
// dv_config_init itself.
class ConfigReader : public ::testing::Test {
protected:
    // Runs after the members below are constructed and before the test body. A read does not clear
    // the global record, so without this reset the ports, names and rules of one test would show
    // up in the next.
    void SetUp() override { dv_config_init(); }

    // Puts the text in main.conf in the test's own directory and reads it through the real file
    // path. The tests expect 0 when the text was accepted and 1 when a line failed. The temporary
    // string behind c_str() lives until the full expression ends, so the pointer is valid for the
    // whole call. Line numbers in messages count from the first line of this text.
    int read(const std::string& text) { return dv_config_read(dir.write("main.conf", text).c_str()); }
    // Wraps a bare message in the log's form for Config, so the expectations below state only the
    // words that vary.
    std::string config_log(const std::string& message) { return log_line("Config", message); }
    // Collects the used slots in order, stopping at the first empty one. The elements stay 64 bits
    // wide, as the slots are, so a flag set in the upper half would make the comparison with a
    // plain port number fail.
    std::vector<uint64_t> ports() {
        std::vector<uint64_t> used;
        // The bound is tested before the slot is read, so a full table ends the loop at
        // DV_MAX_PORTS. The end mark is DV_PORT_EMPTY and not 0, because "Listen 0" stores a real
        // entry of 0.
        for (int i = 0; i < DV_MAX_PORTS && config.ports[i] != DV_PORT_EMPTY; i++) used.push_back(config.ports[i]);
        return used;
    }

    // Members are destroyed in reverse order, so cwd goes first and dir last. The order matters to
    // a test such as the ServerRoot one, which ends with the working directory inside dir.
    dorv_test::TempDir dir;
    dorv_test::LogCapture log;
    CwdGuard cwd;
};

// Covers a file of no bytes, one of newlines only, and one with indented comments whose final #
// has no newline after it. HAS_CHROOT is present although no line defines it, so it is the
// baseline for every expectation on defined names.
TEST_F(ConfigReader, BlankAndCommentFilesChangeNothing) {
    for (const char* text : {"", "\n\n", "  \t\n# a comment\n\t  # indented comment\n#"}) {
        SCOPED_TRACE(text);
        // SetUp runs once per test, not once per loop pass, so each text needs its own reset.
        dv_config_init();
        EXPECT_EQ(read(text), 0);
        EXPECT_TRUE(ports().empty());
        EXPECT_EQ(config.root.root, nullptr);
        EXPECT_EQ(config.vhost_count, 0);
        EXPECT_THAT(defined_names(), ElementsAre("HAS_CHROOT"));
    }
    EXPECT_THAT(log.text(), HasSubstr(config_log("Reading " + dir.path() + "/main.conf")));
}

// A file that cannot be opened gives the same result, 1, as a failing line; the log message is
// what tells the two apart.
TEST_F(ConfigReader, MissingFileFails) {
    EXPECT_EQ(dv_config_read((dir.path() + "/absent.conf").c_str()), 1);
    EXPECT_THAT(log.text(), HasSubstr(config_log("Could not open the file")));
}

// On POSIX systems a directory can often be opened for reading, and only the read itself fails. A
// reader that took every failed read for the end of the file would return 0 here, as it does for
// an empty file.
TEST_F(ConfigReader, DirectoryIsNotAnEmptyFile) { EXPECT_EQ(dv_config_read(dir.path().c_str()), 1); }

// Shows the two ways a repeated directive behaves. A single value is replaced, so the second
// DocumentRoot wins; lists grow, so two DirectoryIndex lines with two words and one word give
// three entries in the order written.
TEST_F(ConfigReader, HostSettingsGoToTheRootEntry) {
    ASSERT_EQ(read("DocumentRoot /srv/old\n"
                   "DocumentRoot /srv/www\n"
                   "ChrootDirectory /jail\n"
                   "HidePort\n"
                   "ServerAdmin admin@example.org\n"
                   "MIMEType .html text/html\n"
                   "MIMEType all application/octet-stream\n"
                   "Icon text/* /icons/text.png\n"
                   "DirectoryIndex index.html index.htm\n"
                   "DirectoryIndex default.html\n"
                   "ReadmeFile README\n"),
              0);
    // Outside a virtual host section these directives land in config.root. ServerAdmin is the
    // exception here: it is stored on config itself, not on an entry.
    const dv_config_entry& root = config.root;
    EXPECT_STREQ(root.root, "/srv/www");
    EXPECT_STREQ(root.chroot_path, "/jail");
    EXPECT_EQ(root.hideport, 1);
    EXPECT_STREQ(config.server_admin, "admin@example.org");
    ASSERT_EQ(root.mime_count, 2);
    EXPECT_STREQ(root.mimes[0].ext, ".html");
    EXPECT_STREQ(root.mimes[0].mime, "text/html");
    EXPECT_STREQ(root.mimes[1].ext, "all");
    ASSERT_EQ(root.icon_count, 1);
    EXPECT_STREQ(root.icons[0].mime, "text/*");
    EXPECT_STREQ(root.icons[0].icon, "/icons/text.png");
    ASSERT_EQ(root.index_count, 3);
    EXPECT_STREQ(root.indexes[0], "index.html");
    EXPECT_STREQ(root.indexes[1], "index.htm");
    EXPECT_STREQ(root.indexes[2], "default.html");
    ASSERT_EQ(root.readme_count, 1);
    EXPECT_STREQ(root.readmes[0], "README");

    // Read on top of the first text without a reset, so ShowPort has a hideport of 1 to turn back
    // to 0. The document root "/" is stored as "", which differs from the null pointer that stands
    // for no DocumentRoot at all.
    ASSERT_EQ(read("ShowPort\nDocumentRoot /\n"), 0);
    EXPECT_EQ(config.root.hideport, 0);
    EXPECT_STREQ(config.root.root, "") << "the file-system root is the empty text";
}

// Each number takes the next free slot, also across lines. "Listen 0" is kept as an entry, and
// "Listen" with no number is accepted and adds nothing, so the first text fills four slots.
TEST_F(ConfigReader, ListenFillsPortSlotsInOrder) {
    ASSERT_EQ(read("Listen 80 8080 443\nListen 0\nListen\n"), 0);
    EXPECT_THAT(ports(), ElementsAre(80u, 8080u, 443u, 0u));
    EXPECT_EQ(config.ports[4], DV_PORT_EMPTY);
    // Numbers past the TCP range are kept as written, up to the int range.
    // The upper half, the flag, stays clear.
    ASSERT_EQ(read("Listen 65535 65536 2147483647\n"), 0);
    // The second read appends to the four slots of the first, since nothing reset the record in
    // between.
    EXPECT_THAT(ports(), ElementsAre(80u, 8080u, 443u, 0u, 65535u, 65536u, 2147483647u));
    EXPECT_THAT(log.text(), HasSubstr(config_log("Going to listen at port 8080")));
}

// Port and address are kept apart: config.ports holds only the number, and the address is looked
// up by slot. The lookup cannot go by port, because 8080 appears here twice, in slot 0 for IPv4
// and in slot 2 for IPv6.
TEST_F(ConfigReader, ListenTakesOneAddressOfEitherFamily) {
    ASSERT_EQ(read("Listen 8080 127.0.0.2:8081\nListen [::]:8080 [::1]:8082\n"), 0);
    EXPECT_THAT(ports(), ElementsAre(8080u, 8081u, 8080u, 8082u));
    const char* bound[] = {"0.0.0.0 8080", "127.0.0.2 8081", ":: 8080", "::1 8082"};
    for (int slot = 0; slot < 4; ++slot) {
        const sockaddr_storage a = dv_listen::address_of(slot, dv::tcp_port(config.ports[slot]));
        // The family decides which view of the storage is valid. The port is in network byte order
        // in both, so it is converted before it is compared as text.
        const int port = a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port)
                                                 : ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
        EXPECT_EQ(dv::address_text(a) + " " + std::to_string(port), bound[slot]) << slot;
    }
    // The message names an address only where the configuration gave one, and puts IPv6 addresses
    // back in brackets.
    EXPECT_THAT(log.text(), HasSubstr(config_log("Going to listen at port 8080")));
    EXPECT_THAT(log.text(), HasSubstr(config_log("Going to listen at port 8081 on 127.0.0.2")));
    EXPECT_THAT(log.text(), HasSubstr(config_log("Going to listen at port 8080 on [::]")));
    EXPECT_THAT(log.text(), HasSubstr(config_log("Going to listen at port 8082 on [::1]")));
    // A new configuration forgets the addresses of the last.
    dv_config_init();
    // The same port twice is accepted and takes two slots.
    ASSERT_EQ(read("Listen 8081 8081\n"), 0);
    EXPECT_EQ(dv::address_text(dv_listen::address_of(0, 8081)), "0.0.0.0");
    EXPECT_EQ(dv::address_text(dv_listen::address_of(1, 8081)), "0.0.0.0");
}

// The record stores rules, not sections: each Allow or Deny becomes one entry of dirs carrying the
// path of its section. The first section gives two entries, the second one, and the section left
// open has no rules and gives none, hence three.
TEST_F(ConfigReader, DirectorySectionsAndRules) {
    ASSERT_EQ(read("BeginDirectory /srv/www/private\n"
                   "Deny all\n"
                   "Allow 10.0.0.0/8\n"
                   "EndDirectory\n"
                   "BeginDirectory /srv/www/\n"
                   "Allow all\n"
                   "EndDirectory\n"
                   "BeginDirectory /left/open\n"),
              0);
    ASSERT_EQ(config.root.dir_count, 3);
    // A trailing slash is added where it is missing and not doubled where it is present:
    // "/srv/www/private" gains one, while "/srv/www/" below is stored as written.
    EXPECT_STREQ(config.root.dirs[0].dir, "/srv/www/private/");
    EXPECT_STREQ(config.root.dirs[0].name, "all");
    EXPECT_EQ(config.root.dirs[0].type, DV_DIR_DENY);
    EXPECT_STREQ(config.root.dirs[1].name, "10.0.0.0/8");
    EXPECT_EQ(config.root.dirs[1].type, DV_DIR_ALLOW);
    EXPECT_STREQ(config.root.dirs[2].dir, "/srv/www/");
    EXPECT_THAT(log.text(), Not(HasSubstr("at line"))) << "an open section at the end raises nothing";
}

TEST_F(ConfigReader, RuleWordsThatDecideNothingAreWarnedOf) {
    ASSERT_EQ(read("BeginDirectory /srv/www\n"
                   "Allow all\n"
                   "Deny 203.0.113.7\n"
                   "Allow ::1\n"
                   "Allow friends\n"
                   "Deny All\n"
                   "Allow 10.0.0.0/33\n"
                   "EndDirectory\n"),
              0);
    EXPECT_EQ(config.root.dir_count, 6) << "each rule is kept";
    const std::string text = log.text();
    const std::string tail = " is neither all nor an address or prefix: it covers its directory and decides nothing";
    EXPECT_THAT(text, HasSubstr("] Warning: Allow friends at line 5" + tail));
    EXPECT_THAT(text, HasSubstr("] Warning: Deny All at line 6" + tail));
    EXPECT_THAT(text, HasSubstr("] Warning: Allow 10.0.0.0/33 at line 7" + tail));
    EXPECT_THAT(text, Not(HasSubstr("at line 2")));
    EXPECT_THAT(text, Not(HasSubstr("at line 3")));
    EXPECT_THAT(text, Not(HasSubstr("at line 4")));
}

// Settings between BeginVirtualHost and EndVirtualHost go to that host's entry and leave the root
// entry alone, with Listen as the exception. The six sections cover a name without a port, with
// one, with an empty one, two bracketed IPv6 literals, and a repeated name that is never closed.
TEST_F(ConfigReader, VirtualHostSections) {
    ASSERT_EQ(read("DocumentRoot /srv/root\n"
                   "DirectoryIndex index.html\n"
                   "BeginVirtualHost example.org\n"
                   "  DocumentRoot /srv/example\n"
                   "  HidePort\n"
                   "  Listen 8081\n"
                   "  BeginDirectory /srv/example/x\n"
                   "  Deny all\n"
                   "  EndDirectory\n"
                   "EndVirtualHost\n"
                   "BeginVirtualHost other.org:8080\n"
                   "  ChrootDirectory /jail\n"
                   "EndVirtualHost\n"
                   "BeginVirtualHost bare.org:\n"
                   "EndVirtualHost\n"
                   "BeginVirtualHost [::1]:8080\n"
                   "EndVirtualHost\n"
                   "BeginVirtualHost [2001:db8::1]\n"
                   "EndVirtualHost\n"
                   "BeginVirtualHost example.org\n"
                   "MIMEType .txt text/plain\n"),
              0);
    ASSERT_EQ(config.vhost_count, 6);
    const dv_config_entry& first = config.vhosts[0];
    EXPECT_STREQ(first.name, "example.org");
    // The port keeps three cases apart: -1 when the name has no port, the number when one follows
    // the colon, and 0 when the colon has nothing after it, as in "bare.org:".
    EXPECT_EQ(first.port, -1);
    EXPECT_STREQ(first.root, "/srv/example");
    EXPECT_EQ(first.hideport, 1);
    ASSERT_EQ(first.dir_count, 1);
    EXPECT_STREQ(first.dirs[0].dir, "/srv/example/x/");
    EXPECT_EQ(first.index_count, 0) << "falls back on the root entry's list";

    const dv_config_entry& second = config.vhosts[1];
    EXPECT_STREQ(second.name, "other.org");
    EXPECT_EQ(second.port, 8080);
    EXPECT_EQ(second.root, nullptr) << "the root entry's document root is not inherited";
    // For a virtual host -1 means that neither HidePort nor ShowPort was given, which is not the
    // same as the 0 the root entry holds by default.
    EXPECT_EQ(second.hideport, -1);
    EXPECT_STREQ(second.chroot_path, "/jail");

    EXPECT_STREQ(config.vhosts[2].name, "bare.org");
    EXPECT_EQ(config.vhosts[2].port, 0);
    EXPECT_STREQ(config.vhosts[3].name, "[::1]") << "an IPv6 literal keeps its brackets and its colons";
    EXPECT_EQ(config.vhosts[3].port, 8080);
    EXPECT_STREQ(config.vhosts[4].name, "[2001:db8::1]");
    // Colons inside the brackets do not start a port. "[::1]:8080" is split after the closing
    // bracket, while "[2001:db8::1]" has nothing behind it and so no port.
    EXPECT_EQ(config.vhosts[4].port, -1);
    EXPECT_STREQ(config.vhosts[5].name, "example.org") << "a repeated host takes a new slot";
    // The last section has no EndVirtualHost, yet its MIMEType went to the host and not to the
    // root entry.
    EXPECT_EQ(config.vhosts[5].mime_count, 1);

    EXPECT_STREQ(config.root.root, "/srv/root");
    EXPECT_EQ(config.root.dir_count, 0);
    EXPECT_EQ(config.root.mime_count, 0);
    EXPECT_EQ(config.root.hideport, 0);
    EXPECT_THAT(ports(), ElementsAre(8081u)) << "ports are global";
}

// A second Define of ONE adds no further entry, and Undefine of a name that was not defined passes
// without failing the read.
TEST_F(ConfigReader, DefineAndUndefine) {
    ASSERT_EQ(read("Define ONE\nDefine TWO\nDefine ONE\nDefine THREE\nUndefine TWO\nUndefine NEVER\n"), 0);
    EXPECT_THAT(defined_names(), ElementsAre("HAS_CHROOT", "ONE", "THREE"));
}

// ForceLog writes with cm_do_log off, when the reader's usual lines stay out of the log. It takes
// one word, so "hello world" gives "hello", and quotes are needed to log a phrase. The percent
// sign checks that the text is not used as a printf format, where "% o" would be a conversion.
TEST_F(ConfigReader, ForceLogWritesItsFirstWordInAnyMode) {
    cm_do_log = false;
    ASSERT_EQ(read("ForceLog hello world\nForceLog \"50% off today\"\n"), 0);
    const std::string text = log.text();
    // MatchesRegex must match the whole text, so this also proves that nothing but the two lines
    // was logged.
    EXPECT_THAT(text, ::testing::MatchesRegex("\\[[^]]+\\] hello\n\\[[^]]+\\] 50% off today\n"));
}

// Logging is off, so the note must reach the log regardless of cm_do_log. Both words of the
// deprecated form join the list that ReadmeFile began, at index 1 and 2.
TEST_F(ConfigReader, ReadmeIsDeprecatedButActsAsReadmeFile) {
    cm_do_log = false;
    ASSERT_EQ(read("ReadmeFile README\nReadme README.txt NOTES\n"), 0);
    EXPECT_THAT(log.text(), HasSubstr("] NOTE: Readme directive is deprecated.\n"));
    ASSERT_EQ(config.root.readme_count, 3);
    EXPECT_STREQ(config.root.readmes[1], "README.txt");
    EXPECT_STREQ(config.root.readmes[2], "NOTES");
}

// ServerRoot acts as soon as its line is read, so its place in the file matters: the Include on
// the next line finds inner.conf only because the directory has already changed.
TEST_F(ConfigReader, ServerRootChangesTheWorkingDirectory) {
    const std::string sub = dir.mkdir("sub");
    dir.write("sub/inner.conf", "Define INNER\n");
    ASSERT_EQ(read("ServerRoot " + sub + "\nInclude inner.conf\n"), 0);
    EXPECT_EQ(CwdGuard::current(), sub);
    EXPECT_STREQ(config.server_root, sub.c_str());
    EXPECT_TRUE(is_defined("INNER")) << "a relative include is taken from the new directory";

    // A directory that cannot be entered is not an error of the line.
    ASSERT_EQ(read("ServerRoot " + dir.path() + "/absent\n"), 0);
    EXPECT_EQ(CwdGuard::current(), sub);
    // The record keeps the path as written even though the process stayed in sub, so server_root
    // and the real working directory can differ after a read that returned 0.
    EXPECT_STREQ(config.server_root, (dir.path() + "/absent").c_str());
}

// Directive names and the condition words True, False and Defined match in any case. The name
// given to Define does not: "mixed" is not "Mixed", so port 6 is skipped and port 7 is taken.
TEST_F(ConfigReader, NamesMatchInAnyCaseButDefinedNamesDoNot) {
    ASSERT_EQ(read("listen 1\nLISTEN 2\nLiStEn 3\n"
                   "beginif TRUE\nListen 4\nendif\n"
                   "BEGINIF false\nListen 5\nENDIF\n"
                   "Define Mixed\n"
                   "BeginIf defined mixed\nListen 6\nEndIf\n"
                   "BeginIf DEFINED Mixed\nListen 7\nEndIf\n"),
              0);
    EXPECT_THAT(ports(), ElementsAre(1u, 2u, 3u, 4u, 7u));
}

// The same text is read with both line endings and must give the same record. A carriage return
// left on a word would break it in several places: "False" would be an unknown condition, and the
// root would not equal "/srv".
TEST_F(ConfigReader, CarriageReturnsAreDropped) {
    const std::string lf = "Listen 80\nDocumentRoot /srv\nDefine A\nBeginIf False\nListen 1\nEndIf\nDefine LAST";
    std::string crlf;
    // Derives the second text from the first, so the two differ in their line endings and nothing
    // else.
    for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    for (const std::string& text : {lf, crlf}) {
        SCOPED_TRACE(text == lf ? "LF" : "CRLF");
        dv_config_init();
        ASSERT_EQ(read(text), 0);
        EXPECT_THAT(ports(), ElementsAre(80u));
        EXPECT_STREQ(config.root.root, "/srv");
        EXPECT_THAT(defined_names(), ElementsAre("HAS_CHROOT", "A", "LAST")) << "the unterminated last line counts";
    }
    // Carriage returns vanish anywhere in a line, not just at its end, and so do NUL bytes; in
    // both cases the letters around them join into one word. The NUL is added through
    // std::string(1, '\0') because a plain literal converted to a string would stop at it.
    ASSERT_EQ(read("Define MID\rDLE\r\r\nDefine NUL" + std::string(1, '\0') + "BYTE\n"), 0);
    EXPECT_TRUE(is_defined("MIDDLE"));
    EXPECT_TRUE(is_defined("NULBYTE"));
}

// One line for each quoting rule. Quotes may start inside a word and join with what touches them,
// so ab'c d'e is the single word "abc de". A quote of the other kind inside is an ordinary
// character. A # starts a comment only at the start of a line, so it can begin a name here.
TEST_F(ConfigReader, Quoting) {
    ASSERT_EQ(read("DocumentRoot \"/srv/my docs\"\n"
                   "ChrootDirectory '/with \"double\" inside'\n"
                   "ServerAdmin ab'c d'e\n"
                   "DirectoryIndex '' \"\" index.html\n"
                   "MIMEType \".a b\"   'text/x y'\n"
                   "Icon \"it's\" x\n"
                   "Define #notacomment\n"
                   "ReadmeFile \"unfinished quote\n"),
              0);
    EXPECT_STREQ(config.root.root, "/srv/my docs");
    EXPECT_STREQ(config.root.chroot_path, "/with \"double\" inside");
    EXPECT_STREQ(config.server_admin, "abc de");
    ASSERT_EQ(config.root.index_count, 1) << "empty quotes make no word";
    EXPECT_STREQ(config.root.indexes[0], "index.html");
    EXPECT_STREQ(config.root.mimes[0].ext, ".a b");
    EXPECT_STREQ(config.root.mimes[0].mime, "text/x y");
    EXPECT_STREQ(config.root.icons[0].mime, "it's");
    EXPECT_TRUE(is_defined("#notacomment"));
    ASSERT_EQ(config.root.readme_count, 1) << "an unfinished quoted word is kept";
    EXPECT_STREQ(config.root.readmes[0], "unfinished quote");
}

// Such a line is not blank, yet empty quotes make no word, so it has no directive name. The read
// stops there with 1, and since no message with a line number is logged, the return value is the
// only sign of it.
TEST_F(ConfigReader, LineOfOnlyQuotesFailsSilently) {
    EXPECT_EQ(read("Define A\n\"\" ''\nDefine B\n"), 1);
    EXPECT_TRUE(is_defined("A"));
    EXPECT_FALSE(is_defined("B"));
    EXPECT_THAT(log.text(), Not(HasSubstr("at line")));
}

// Each failing line is preceded by a comment and a blank line, which count,
// and followed by a line that must not be acted on.
struct Failure {
    // Handed to GoogleTest by the name function at the end of the table, so it must be unique
    // there and consist of letters, digits or underscores.
    const char* name;  // of the test case
    const char* lines;
    // Includes the line number, so a case that gains or loses a line needs its message changed
    // with it.
    const char* message;
};

// Takes the reset and the members from the plain fixture and adds the table row that GetParam
// returns.
class ConfigReaderFailure : public ConfigReader, public ::testing::WithParamInterface<Failure> {};

TEST_P(ConfigReaderFailure, LogsTheLineAndStops) {
    const Failure& failure = GetParam();
    EXPECT_EQ(read(std::string("# a comment\n\n") + failure.lines + "\nDefine AFTER\n"), 1);
    EXPECT_THAT(log.text(), HasSubstr(config_log(failure.message)));
    EXPECT_FALSE(is_defined("AFTER"));
}

// Some rows fix the order of checks. Being in the wrong section is reported before a missing
// argument, so a bare Deny outside a section says "Not in directory section". The form of a number
// is checked before its range, so 7200s is not a number although 7200 would be too large. A minus
// sign is out of range for Listen but not a number for MaxConnections, and a port after an address
// is held to the TCP range, whereas a bare 65536 is accepted.
INSTANTIATE_TEST_SUITE_P(
    Messages, ConfigReaderFailure,
    ::testing::Values(
        Failure{"DefineWithoutName", "Define", "Missing name at line 3"},
        Failure{"UndefineWithoutName", "Undefine", "Missing name at line 3"},
        Failure{"DefinedWithoutName", "BeginIf Defined", "Missing name at line 3"},
        Failure{"DirectoryInDirectory", "BeginDirectory /a\nBeginDirectory /b",
                "Already in directory section at line 4"},
        Failure{"DirectoryInDirectoryWithoutPath", "BeginDirectory /a\nBeginDirectory",
                "Already in directory section at line 4"},
        Failure{"DirectoryWithoutPath", "BeginDirectory", "Missing directory at line 3"},
        Failure{"IconsDirectoryWithoutPath", "IconsDirectory", "Missing path at line 3"},
        Failure{"EndDirectoryOutsideSection", "EndDirectory", "Not in directory section at line 3"},
        Failure{"AllowOutsideSection", "Allow all", "Not in directory section at line 3"},
        Failure{"DenyOutsideSection", "Deny", "Not in directory section at line 3"},
        Failure{"AllowWithoutWord", "BeginDirectory /a\nAllow", "Missing argument at line 4"},
        Failure{"DenyWithoutWord", "BeginDirectory /a\nDeny", "Missing argument at line 4"},
        Failure{"VirtualHostInVirtualHost", "BeginVirtualHost a\nBeginVirtualHost b",
                "Already in virtual host section at line 4"},
        Failure{"VirtualHostInVirtualHostWithoutName", "BeginVirtualHost a\nBeginVirtualHost",
                "Already in virtual host section at line 4"},
        Failure{"VirtualHostWithoutName", "BeginVirtualHost", "Missing virtual host at line 3"},
        Failure{"EndVirtualHostOutsideSection", "EndVirtualHost", "Not in virtual host section at line 3"},
        Failure{"EndVirtualHostTwice", "BeginVirtualHost a\nEndVirtualHost\nEndVirtualHost",
                "Not in virtual host section at line 5"},
        Failure{"ChrootDirectoryWithoutPath", "ChrootDirectory", "Missing path at line 3"},
        Failure{"ServerRootWithoutPath", "ServerRoot", "Missing path at line 3"},
        Failure{"DocumentRootWithoutPath", "DocumentRoot", "Missing path at line 3"},
        Failure{"IconWithoutPath", "Icon text/html", "Missing path at line 3"},
        Failure{"IconWithoutPattern", "Icon", "Missing MIME at line 3"},
        Failure{"MimeTypeWithoutType", "MIMEType .html", "Missing MIME at line 3"},
        Failure{"MimeTypeWithoutExtension", "MIMEType", "Missing extension at line 3"},
        Failure{"ForceLogWithoutText", "ForceLog", "Missing log at line 3"},
        Failure{"ServerAdminWithoutAddress", "ServerAdmin", "Missing email at line 3"},
        Failure{"EndIfOutsideBlock", "EndIf", "Missing BeginIf at line 3"},
        Failure{"EndIfTwice", "BeginIf True\nEndIf\nEndIf", "Missing BeginIf at line 5"},
        Failure{"UnknownCondition", "BeginIf Maybe", "Unknown condition type at line 3"},
        Failure{"UnknownConditionInverted", "BeginIfNot maybe x", "Unknown condition type at line 3"},
        Failure{"ModuleThatDoesNotLoad", "LoadModule /nonexistent/mod.so", "Could not load the module at line 3"},
        Failure{"UnknownDirective", "Frobnicate 1 2", "Unknown directive `Frobnicate' at line 3"},
        Failure{"MisspelledDirective", "Listens 80", "Unknown directive `Listens' at line 3"},
        Failure{"UnknownDirectiveAfterSkippedBlock", "BeginIf False\nNonsense\nEndIf\nNonsense",
                "Unknown directive `Nonsense' at line 6"},
        Failure{"NegativePortAfterAGoodOne", "Listen 80 -1", "Port out of range at line 3"},
        Failure{"NegativePort", "Listen -2", "Port out of range at line 3"},
        Failure{"HugeNegativePort", "Listen -99999999999999999999", "Port out of range at line 3"},
        Failure{"HugePort", "Listen 99999999999999999999", "Port out of range at line 3"},
        Failure{"ListenWord", "Listen abc", "Not a port, ADDRESS:PORT or [ADDRESS]:PORT at line 3"},
        Failure{"ListenOpenBracket", "Listen 80 [::1", "Not a port, ADDRESS:PORT or [ADDRESS]:PORT at line 3"},
        Failure{"ListenNoPort", "Listen 1.2.3.4:", "Not a port, ADDRESS:PORT or [ADDRESS]:PORT at line 3"},
        Failure{"ListenNoAddress", "Listen :80", "Not a port, ADDRESS:PORT or [ADDRESS]:PORT at line 3"},
        Failure{"ListenBadAddress", "Listen 999.1.1.1:80", "Not a port, ADDRESS:PORT or [ADDRESS]:PORT at line 3"},
        Failure{"ListenHugeIPv6Port", "Listen [::1]:99999", "Port out of range at line 3"},
        Failure{"ClientPrefixIPv6Over128", "ClientPrefixIPv6 129", "Number out of range at line 3"},
        Failure{"ProxyProtocolWithoutPort", "ProxyProtocol", "Missing port at line 3"},
        Failure{"ProxyProtocolWord", "ProxyProtocol 80 http", "Not a number at line 3"},
        Failure{"TrustedProxyWithoutAddress", "TrustedProxy", "Missing address at line 3"},
        Failure{"TrustedProxyName", "TrustedProxy 127.0.0.1 haproxy.local", "Not an address or prefix at line 3"},
        Failure{"TrustedProxyBadPrefix", "TrustedProxy 10.0.0.0/33", "Not an address or prefix at line 3"},
        Failure{"ClientPrefixIPv6Word", "ClientPrefixIPv6 /64", "Not a number at line 3"},
        Failure{"MaxConnectionsWithoutNumber", "MaxConnections", "Missing number at line 3"},
        Failure{"MaxConnectionsWord", "MaxConnections many", "Not a number at line 3"},
        Failure{"MaxConnectionsNegative", "MaxConnections -1", "Not a number at line 3"},
        Failure{"MaxConnectionsWithSuffix", "MaxConnections 12k", "Not a number at line 3"},
        Failure{"MaxConnectionsAboveCapacity", "MaxConnections 65537", "Number out of range at line 3"},
        Failure{"PerClientFraction", "MaxConnectionsPerClient 1.5", "Not a number at line 3"},
        Failure{"PerClientHuge", "MaxConnectionsPerClient 99999999999999999999", "Number out of range at line 3"},
        Failure{"HeadGraceAboveAnHour", "HeadGrace 3601", "Number out of range at line 3"},
        Failure{"HeadGraceWord", "HeadGrace off", "Not a number at line 3"},
        Failure{"ListenProcessesWithoutNumber", "ListenProcesses", "Missing number at line 3"},
        Failure{"ListenProcessesZero", "ListenProcesses 0", "Number out of range at line 3"},
        Failure{"ListenProcessesAboveLimit", "ListenProcesses 257", "Number out of range at line 3"},
        Failure{"ListenProcessesWord", "ListenProcesses all", "Not a number at line 3"},
        Failure{"KeepAliveWithoutWord", "KeepAlive", "Missing argument at line 3"},
        Failure{"KeepAliveYes", "KeepAlive yes", "Expected on or off at line 3"},
        Failure{"KeepAliveTimeoutZero", "KeepAliveTimeout 0", "Number out of range at line 3"},
        Failure{"KeepAliveTimeoutAboveAnHour", "KeepAliveTimeout 3601", "Number out of range at line 3"},
        Failure{"KeepAliveTimeoutWithUnit", "KeepAliveTimeout 5s", "Not a number at line 3"},
        // A word with a byte that is not a digit is not a number, however large.
        Failure{"KeepAliveTimeoutLargeWithUnit", "KeepAliveTimeout 7200s", "Not a number at line 3"},
        Failure{"KeepAliveTimeoutWithoutNumber", "KeepAliveTimeout", "Missing number at line 3"},
        Failure{"MaxKeepAliveRequestsNegative", "MaxKeepAliveRequests -1", "Not a number at line 3"},
        Failure{"MaxKeepAliveRequestsHuge", "MaxKeepAliveRequests 1000001", "Number out of range at line 3"},
        Failure{"RootServesWithoutWord", "RootServes", "RootServes takes on or off at line 3"},
        Failure{"RootServesOtherWord", "RootServes yes", "RootServes takes on or off at line 3"}),
    [](const ::testing::TestParamInfo<Failure>& info) { return std::string(info.param.name); });

TEST_F(ConfigReader, ProxyProtocolPortsAndTrustedProxies) {
    EXPECT_FALSE(dv_proxy::any_port());
    ASSERT_EQ(read("ProxyProtocol 8080 8443\nTrustedProxy 127.0.0.1 10.1.0.0/16\nTrustedProxy ::1\n"), 0);
    EXPECT_TRUE(dv_proxy::on_port(8080));
    EXPECT_TRUE(dv_proxy::on_port(8443));
    EXPECT_FALSE(dv_proxy::on_port(80));
    for (const char* who : {"127.0.0.1", "10.1.200.3", "::1", "::ffff:127.0.0.1"}) {
        sockaddr_storage a{};
        ASSERT_TRUE(dv::parse_address(who, a));
        EXPECT_TRUE(dv_proxy::trusted(a)) << who;
    }
    for (const char* who : {"127.0.0.2", "10.2.0.1", "::2"}) {
        sockaddr_storage a{};
        // Stops the test if the text does not parse; otherwise an address left at zero would be
        // untrusted for the wrong reason and the check would still pass.
        ASSERT_TRUE(dv::parse_address(who, a));
        EXPECT_FALSE(dv_proxy::trusted(a)) << who;
    }
    dv_config_init();
    EXPECT_FALSE(dv_proxy::any_port());
    sockaddr_storage loopback{};
    ASSERT_TRUE(dv::parse_address("127.0.0.1", loopback));
    EXPECT_FALSE(dv_proxy::trusted(loopback)) << "a new configuration trusts nobody";
}

// The first expectations see the state right after SetUp, so they fix the defaults. The read then
// uses values at the edges of what is accepted: 65536 passes here, while the failure table has
// MaxConnections 65537 rejected.
TEST_F(ConfigReader, ListeningSettingsAndTheirDefaults) {
    EXPECT_EQ(dv_listen::settings.max_connections, 512);
    EXPECT_EQ(dv_listen::settings.max_per_client, 64);
    EXPECT_EQ(dv_listen::process_count(), 1);
    EXPECT_EQ(dv_listen::settings.ipv6_prefix, 64);
    EXPECT_EQ(dv_listen::settings.head_grace, 5);
    ASSERT_EQ(read("MaxConnections 0\nmaxconnectionsperclient 65536\nListenProcesses 4\nClientPrefixIPv6 128\n"
                   "HeadGrace 0\n"),
              0);
    EXPECT_EQ(dv_listen::settings.head_grace, 0);
    EXPECT_EQ(dv_listen::settings.ipv6_prefix, 128);
    EXPECT_EQ(dv_listen::settings.max_connections, 0);
    EXPECT_EQ(dv_listen::settings.max_per_client, 65536);
    EXPECT_EQ(dv_listen::process_count(), 4);
    ASSERT_EQ(read("ListenProcesses AUTO\n"), 0);
    // sysconf returns -1 when it cannot tell, which the clamp turns into 1 process, and a machine
    // with 300 processors gives 256. That upper bound is the same one that makes "ListenProcesses
    // 257" fail.
    EXPECT_EQ(dv_listen::process_count(), std::clamp<long>(sysconf(_SC_NPROCESSORS_ONLN), 1, 256));
    // A new read starts from the defaults again.
    dv_config_init();
    EXPECT_EQ(dv_listen::settings.ipv6_prefix, 64);
    EXPECT_EQ(dv_listen::settings.max_connections, 512);
    EXPECT_EQ(dv_listen::process_count(), 1);
}

// The two reads take the ends of each range: 1 and 3600 seconds for the timeout, 0 and 1000000 for
// the requests. One step beyond fails in the table above. The words on and off match in any case.
TEST_F(ConfigReader, KeepAliveSettingsAndTheirDefaults) {
    // Compares the whole structure with a default-constructed one, while the three lines after it
    // pin the actual numbers; a changed default would pass here but fail there.
    EXPECT_EQ(dv_keepalive::settings, dv_keepalive::Settings{});
    EXPECT_FALSE(dv_keepalive::settings.enabled);
    EXPECT_EQ(dv_keepalive::settings.timeout, 5);
    EXPECT_EQ(dv_keepalive::settings.max_requests, 100);
    ASSERT_EQ(read("KeepAlive ON\nkeepalivetimeout 3600\nMaxKeepAliveRequests 0\n"), 0);
    EXPECT_TRUE(dv_keepalive::settings.enabled);
    EXPECT_EQ(dv_keepalive::settings.timeout, 3600);
    EXPECT_EQ(dv_keepalive::settings.max_requests, 0);
    ASSERT_EQ(read("KeepAlive off\nKeepAliveTimeout 1\nMaxKeepAliveRequests 1000000\n"), 0);
    EXPECT_FALSE(dv_keepalive::settings.enabled);
    EXPECT_EQ(dv_keepalive::settings.timeout, 1);
    EXPECT_EQ(dv_keepalive::settings.max_requests, 1000000);
    // A new read starts from the defaults again.
    ASSERT_EQ(read("KeepAlive on\n"), 0);
    // At this point all three settings are away from their defaults: enabled is true, the timeout
    // is 1 and max_requests is 1000000. The reset has to restore each of them.
    dv_config_init();
    EXPECT_EQ(dv_keepalive::settings, dv_keepalive::Settings{});
}

// While a block is skipped, only nested conditions and EndIf are looked at, to find the EndIf that
// belongs to it. An unknown directive, a stray EndDirectory, a line of empty quotes and even the
// unknown condition Maybe, each of which fails a read elsewhere, pass unnoticed. Ports 7 and 8
// show why nesting is counted: the inner EndIf must not end the outer skipped block, even though
// the inner condition is True.
TEST_F(ConfigReader, ConditionalBlocksSkipUpToTheirEndIf) {
    ASSERT_EQ(read("BeginIf False\n"
                   "  Frobnicate\n"
                   "  EndDirectory\n"
                   "  BeginIf Maybe\n"
                   "  EndIf\n"
                   "  \"\"\n"
                   "  Listen 1\n"
                   "EndIf\n"
                   "Listen 2\n"
                   "BeginIfNot Defined HAS_CHROOT\n"
                   "  Listen 3\n"
                   "EndIf\n"
                   "BeginIfNot False\n"
                   "  Listen 4\n"
                   "EndIf\n"
                   "BeginIf True\n"
                   "  BeginIf False\n"
                   "    Listen 5\n"
                   "  EndIf\n"
                   "  Listen 6\n"
                   "EndIf\n"
                   "BeginIf False\n"
                   "  BeginIf True\n"
                   "    Listen 7\n"
                   "  EndIf\n"
                   "  Listen 8\n"
                   "EndIf\n"
                   "Listen 9\n"
                   "BeginIf True\n"
                   "BeginIf False\n"),
              0);
    EXPECT_THAT(ports(), ElementsAre(2u, 4u, 6u, 9u));
    EXPECT_THAT(log.text(), Not(HasSubstr("at line"))) << "skipped lines and open blocks raise nothing";
}

TEST_F(ConfigReader, BeginIfWithoutTypeOpensNoBlock) {
    EXPECT_EQ(read("\nBeginIf\nListen 1\nEndIf\n"), 1);
    EXPECT_THAT(ports(), ElementsAre(1u));
    EXPECT_THAT(log.text(), HasSubstr(config_log("Missing condition type at line 2")));
    EXPECT_THAT(log.text(), HasSubstr(config_log("Missing BeginIf at line 4")));
    // While skipping, a BeginIf without a type is not counted either.
    ASSERT_EQ(read("BeginIf False\nBeginIf\nEndIf\nListen 2\n"), 0);
    // The EndIf closed the False block directly, so Listen 2 was read. Had the bare BeginIf been
    // counted, the block would still be open and port 2 would be missing. Port 1 is left from the
    // first read.
    EXPECT_THAT(ports(), ElementsAre(1u, 2u));
}

// An include starts with its own line count and with no open section, whatever the includer had
// open, and the includer's own state returns unchanged afterwards. Only the global record is
// shared between them.
TEST_F(ConfigReader, IncludedFileHasItsOwnStateAndLineNumbers) {
    dir.write("rules.conf", "Allow all\n");
    dir.write("bad.conf", "# first\nBogus\n");
    dir.write("root.conf", "DocumentRoot /from/include\n");
    const std::string rules = dir.path() + "/rules.conf";
    const std::string bad = dir.path() + "/bad.conf";
    const std::string root = dir.path() + "/root.conf";

    // Inside a directory section, the included file sees no section.
    EXPECT_EQ(read("\n\nBeginDirectory /x\nInclude " + rules + "\n"), 1);
    EXPECT_THAT(log.text(), HasSubstr(config_log("Not in directory section at line 1")));

    // The includer's line fails silently; its own count goes on afterwards.
    dv_config_init();
    EXPECT_EQ(read("Define BEFORE\nInclude " + bad + " " + rules + "\nDefine AFTER\n"), 1);
    EXPECT_THAT(log.text(), HasSubstr(config_log("Unknown directive `Bogus' at line 2")));
    EXPECT_TRUE(is_defined("BEFORE"));
    EXPECT_FALSE(is_defined("AFTER"));
    EXPECT_EQ(config.root.dir_count, 0) << "paths after a failing one are not read";

    // From inside a virtual host, the included file acts on the root entry.
    dv_config_init();
    ASSERT_EQ(read("BeginVirtualHost example.org\nInclude " + root + "\nHidePort\nEndVirtualHost\n"), 0);
    EXPECT_STREQ(config.root.root, "/from/include");
    // The section open in main.conf did not reach the included file, so the DocumentRoot went to
    // config.root and the host's own stayed null.
    EXPECT_EQ(config.vhosts[0].root, nullptr);
    EXPECT_EQ(config.vhosts[0].hideport, 1) << "the includer's section is still open";
}

// A missing file and a file with a bad line are both passed over, and the remaining paths on the
// same line are still read, so GOOD gets defined by the third.
TEST_F(ConfigReader, IncludeOptionalPassesOverFailures) {
    dir.write("bad.conf", "Bogus\n");
    dir.write("good.conf", "Define GOOD\n");
    EXPECT_EQ(read("IncludeOptional " + dir.path() + "/absent.conf " + dir.path() + "/bad.conf " + dir.path() +
                   "/good.conf\nDefine AFTER\n"),
              0);
    EXPECT_TRUE(is_defined("GOOD"));
    EXPECT_TRUE(is_defined("AFTER"));

    // The contrast to the first read: plain Include turns the same missing file into a failure of
    // the line.
    EXPECT_EQ(read("Include " + dir.path() + "/absent.conf\n"), 1);
}

// A file that includes itself must end in an error and not in endless recursion. IncludeOptional
// is tried as well because it forgives other failures: if it forgave this one too, the read would
// return 0.
TEST_F(ConfigReader, IncludeCyclesEnd) {
    for (const char* directive : {"Include", "IncludeOptional"}) {
        SCOPED_TRACE(directive);
        const std::string self = dir.path() + "/self.conf";
        dir.write("self.conf", "# loops\n" + std::string(directive) + " " + self + "\n");
        EXPECT_EQ(dv_config_read(self.c_str()), 1);
        EXPECT_THAT(log.text(), HasSubstr(config_log("Include nesting too deep at line 2")));
    }
}

// The counterpart to the cycle test: deep but finite nesting must still work. Files level0 to
// level31 each include the next and level32 defines the name, so 33 files are open in turn through
// 32 nested includes.
TEST_F(ConfigReader, IncludeChainUpToTheLimitIsRead) {
    constexpr int kLevels = 32;
    for (int i = 0; i < kLevels; i++) {
        dir.write("level" + std::to_string(i) + ".conf",
                  "Include " + dir.path() + "/level" + std::to_string(i + 1) + ".conf\n");
    }
    dir.write("level" + std::to_string(kLevels) + ".conf", "Define DEEPEST\n");
    // Calls the reader directly because level0.conf is the top file; going through read() would
    // add main.conf as one more level to the chain.
    EXPECT_EQ(dv_config_read((dir.path() + "/level0.conf").c_str()), 0);
    EXPECT_TRUE(is_defined("DEEPEST"));
    EXPECT_THAT(log.text(), Not(HasSubstr("too deep")));
}

// A table is never written past its capacity: the first entry beyond it
// fails its line, and what came before stays.
struct Capacity {
    const char* name;
    const char* prefix;  // opens the section the entries need
    // A plain function pointer, so the lambdas in the table may not capture anything. The index
    // makes every entry different, which matters for Define, where a repeated name takes no new
    // slot. An entry may span more than one line, as the virtual host one does.
    std::string (*entry)(int i);
    // How many entries the text can add, which is less than the table's size where a slot is
    // already taken after a reset.
    int capacity;
    // Reads the number of entries back from the global record after the read.
    int (*count)();
    const char* message;
};

class ConfigReaderCapacity : public ConfigReader, public ::testing::WithParamInterface<Capacity> {};

// Fills the table exactly and then adds one entry more. The error must name that last entry's
// line, which proves that the full capacity is usable and that the limit is not met one entry
// early.
TEST_P(ConfigReaderCapacity, EntryBeyondTheTableFailsItsLine) {
    const Capacity& table = GetParam();
    std::string text = table.prefix;
    for (int i = 0; i < table.capacity; i++) text += table.entry(i) + "\n";
    const auto failing_line = std::count(text.begin(), text.end(), '\n') + 1;
    text += table.entry(table.capacity) + "\n";
    EXPECT_EQ(read(text), 1);
    EXPECT_EQ(table.count(), table.capacity);
    EXPECT_THAT(log.text(),
                HasSubstr(config_log(std::string(table.message) + " at line " + std::to_string(failing_line))));
}

// The defines row is one short of DV_MAX_DEFINES, and its count subtracts one, because HAS_CHROOT
// holds a slot from the start. The rules row needs its prefix because Allow fails outside a
// directory section. The virtual hosts close each section at once, since a second BeginVirtualHost
// inside an open one would fail for another reason.
INSTANTIATE_TEST_SUITE_P(
    Tables, ConfigReaderCapacity,
    ::testing::Values(Capacity{"ports", "", [](int i) { return "Listen " + std::to_string(i); }, DV_MAX_PORTS,
                               [] {
                                   int n = 0;
                                   while (config.ports[n] != DV_PORT_EMPTY) n++;
                                   return n;
                               },
                               "Too many ports"},
                      Capacity{"defines", "", [](int i) { return "Define N" + std::to_string(i); }, DV_MAX_DEFINES - 1,
                               [] { return static_cast<int>(defined_names().size()) - 1; }, "Too many defined names"},
                      Capacity{"vhosts", "",
                               [](int i) { return "BeginVirtualHost h" + std::to_string(i) + "\nEndVirtualHost"; },
                               DV_MAX_VHOSTS, [] { return config.vhost_count; }, "Too many virtual hosts"},
                      Capacity{"rules", "BeginDirectory /x\n", [](int i) { return "Allow w" + std::to_string(i); },
                               DV_MAX_DIRS, [] { return config.root.dir_count; }, "Too many access rules"},
                      Capacity{"mimes", "", [](int i) { return "MIMEType .e" + std::to_string(i) + " x/y"; },
                               DV_MAX_MIMES, [] { return config.root.mime_count; }, "Too many MIME types"},
                      Capacity{"icons", "", [](int i) { return "Icon m" + std::to_string(i) + " /i.png"; },
                               DV_MAX_ICONS, [] { return config.root.icon_count; }, "Too many icons"},
                      Capacity{"indexes", "", [](int i) { return "DirectoryIndex i" + std::to_string(i); },
                               DV_MAX_INDEXES, [] { return config.root.index_count; }, "Too many index files"},
                      Capacity{"readmes", "", [](int i) { return "ReadmeFile r" + std::to_string(i); }, DV_MAX_READMES,
                               [] { return config.root.readme_count; }, "Too many readme files"}),
    [](const ::testing::TestParamInfo<Capacity>& info) { return std::string(info.param.name); });

}  // namespace
