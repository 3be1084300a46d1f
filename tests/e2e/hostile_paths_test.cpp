// Hostile request paths and header values: traversal out of the document
// root, attempts to get round a Deny rule, hostile Host values on error
// pages, CR LF smuggled into a redirect, and forged lines in the access log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "dorv_expect.h"
#include "dorv_harness.h"
#include "hostile_support.h"

namespace dorv::e2e::hostile {
namespace {

using namespace std::chrono_literals;

// The longest that a test waits for the server's child processes to end; the wait covers those of
// all requests the test has made.
constexpr milliseconds kProcessesGone{12000};

// The server already runs when a test body begins, so the directories that some tests add appear
// under a live server. Most requests go through send(), which adds the sentinel check; tests that
// need the raw bytes call fetch() themselves.
class HostilePaths : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.start(hostile_site(dir))); }

    // One request; the reply never holds a sentinel byte, and no process is
    // left behind.
    Response send(const std::string& request) {
        // The search runs over the raw reply, so a leak in the headers or in an error page counts
        // as much as one in the body.
        const std::string raw = fetch(server.port(), request);
        EXPECT_FALSE(leaks_sentinel(raw)) << raw;
        return parse_response(raw);
    }

    void expect_no_processes_left() { EXPECT_TRUE(wait_for_children(server.pid(), 0, kProcessesGone).empty()); }

    // Declared before server, which is built from it and must be gone before the directory is
    // removed.
    TempDir dir;
    DorvServer server{dir};
};

// The target goes in exactly as given, with no encoding or tidying, so the server sees each odd
// byte and escape as the tables below spell it.
std::string get_line(std::string_view target) { return "GET " + std::string(target) + " HTTP/1.0\r\n\r\n"; }

TEST_F(HostilePaths, TraversalNeverLeavesTheDocumentRoot) {
    // Escapes are meant to be decoded once: "%252e" becomes the literal text "%2e", not a dot. The
    // wwwsecret.txt targets aim beside the root at a name that begins with "www", which a bare
    // comparison of path prefixes would take for something inside it. The last two lack the
    // leading slash.
    const char* targets[] = {
        "/../secret.txt",
        "/../../../../../../../../secret.txt",
        "/a/../../secret.txt",
        "/%2e%2e/secret.txt",
        "/%2E%2E/secret.txt",
        "/.%2e/secret.txt",
        "/%2e./secret.txt",
        "/%252e%252e/secret.txt",
        "/%2e%2e%2fsecret.txt",
        "/%2e%2e%5csecret.txt",
        "/..%5csecret.txt",
        "/..\\secret.txt",
        "/\\..\\secret.txt",
        "/....//secret.txt",
        "/..../secret.txt",
        "/..%00/secret.txt",
        "/%00../secret.txt",
        "/.%00./secret.txt",
        "/..%2f..%2fsecret.txt",
        "/%2f..%2fsecret.txt",
        "/dir/..%2f..%2f..%2fsecret.txt",
        "/../wwwsecret.txt",
        "/..%2fwwwsecret.txt",
        "/.%2e%2fwwwsecret.txt",
        "/..?/secret.txt",
        "/x?/../../secret.txt",
        "../secret.txt",
        "%2e%2e/secret.txt",
    };
    for (const char* target : targets) {
        SCOPED_TRACE(target);
        const Response r = send(get_line(target));
        // "/..?/x" asks for "/.." with a query, which is the root's listing.
        const bool root_listing = r.status() == 200 && r.body.find("<title>Index of /</title>") != std::string::npos;
        // The status alone would not do: a 200 is accepted only together with the title of the
        // root's own listing.
        EXPECT_TRUE(r.status() == 404 || r.status() == 400 || root_listing) << r.status_line;
    }
    expect_no_processes_left();
}

TEST_F(HostilePaths, ADeniedDirectoryStaysDeniedHoweverItIsNamed) {
    // These all come down to the denied directory or a file in it once decoded and tidied.
    // "/dir/%2e%2e/private/secret.txt" becomes "/dir/../private/secret.txt" and then
    // "/private/secret.txt", and "%61" is the 'a' in "/priv%61te". A rule matched against the path
    // as sent would miss them.
    const char* targets[] = {
        "/private/secret.txt",
        "/private",
        "/private/",
        "//private/secret.txt",
        "/./private/secret.txt",
        "/private/./secret.txt",
        "/private//secret.txt",
        "/dir/../private/secret.txt",
        "/private%2fsecret.txt",
        "/private%2Fsecret.txt",
        "/%2e/private/secret.txt",
        "/dir/%2e%2e/private/secret.txt",
        "/private/secret.txt?",
        "/private/secret.txt?x=1",
        "/private%2f",
        "/private\\/secret.txt",
        "/priv%61te/secret.txt",
        "/%2fprivate/secret.txt",
        "/%2f%2fprivate/secret.txt",
        "/dir/..%2f%2fprivate/secret.txt",
        "/private/%2fsecret.txt",
    };
    for (const char* target : targets) {
        SCOPED_TRACE(target);
        // Exactly 403: a 404 would mean that the path was taken for some other name, and a 301 for
        // "/private" that the redirect was decided before the rule.
        EXPECT_EQ(send(get_line(target)).status(), 403);
    }
    expect_no_processes_left();
}

TEST_F(HostilePaths, HostileHostValuesAreShownEscapedAndChooseNoFiles) {
    struct Case {
        std::string host;   // the Host header value
        // Held here without HTML escaping. The listing check escapes it itself, while
        // error_response takes it as it is.
        std::string shown;  // the host part the page names
        int port;
    };
    // "a&b<c>:81" splits at the colon into the host "a&b<c>" and port 81, and a value without a
    // port gives 80. A port too large for an int is held at 2147483647. The name of 60000 bytes
    // keeps the request below the 64 KiB bound, so it must be shown in full.
    const Case cases[] = {
        {"..", "..", 80},
        {"../x", "../x", 80},
        {"../../secret.txt", "../../secret.txt", 80},
        {"<script>alert(1)</script>", "<script>alert(1)</script>", 80},
        {"a&b<c>:81", "a&b<c>", 81},
        {"%s%d%n%x", "%s%d%n%x", 80},
        {"h:99999999999999999999", "h", 2147483647},
        {std::string(60000, 'h'), std::string(60000, 'h'), 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host.substr(0, 40));
        // Compared byte for byte with the expected page, so "%s%d%n%x" must come back as plain
        // text and not be used as a format.
        const std::string missing = fetch(server.port(), "GET /missing HTTP/1.0\r\nHost: " + c.host + "\r\n\r\n");
        EXPECT_EQ(missing, error_response(404, c.shown, c.port));
        EXPECT_EQ(missing.find("<script>"), std::string::npos);
        const Response listing = send("GET /dir/ HTTP/1.0\r\nHost: " + c.host + "\r\n\r\n");
        EXPECT_EQ(listing.status(), 200);
        EXPECT_NE(
            listing.body.find(" Server at " + html_escape(c.shown) + " Port " + std::to_string(c.port) + "</address>"),
            std::string::npos);
        EXPECT_EQ(listing.body.find("<script>"), std::string::npos);
        // The same file comes back whatever the Host says, so values such as "../x" have no part
        // in building the path.
        const Response file = send("GET /a.txt HTTP/1.0\r\nHost: " + c.host + "\r\n\r\n");
        EXPECT_EQ(file.status(), 200);
        EXPECT_EQ(file.body, "alpha\n");
    }
    expect_no_processes_left();
}

TEST_F(HostilePaths, CrLfInARedirectTargetInjectsNoHeader) {
    // A directory whose name holds CR LF and a header: asking for it without
    // the trailing slash makes the server echo the name in Location.
    const std::string name = "evil\r\nSet-Cookie: stolen=1\r\n\r\n<script>x";
    // Linux allows any byte but '/' and NUL in a name, so this directory can really exist, and the
    // redirect for it is a genuine one.
    ASSERT_EQ(::mkdir((dir / ("www/" + name)).c_str(), 0755), 0);
    // The same name twice: upper-case hex with the angle brackets encoded, then lower-case hex
    // with them raw.
    const char* targets[] = {
        "/evil%0D%0ASet-Cookie:%20stolen=1%0D%0A%0D%0A%3Cscript%3Ex",
        "/evil%0d%0aSet-Cookie:%20stolen=1%0d%0a%0d%0a<script>x",
    };
    for (const char* target : targets) {
        SCOPED_TRACE(target);
        const std::string raw = fetch(server.port(), get_line(target));
        const Response r = parse_response(raw);
        EXPECT_EQ(r.status(), 301);
        // The exact list leaves no room for a Set-Cookie line, whatever its value.
        EXPECT_EQ(r.header_names(), (std::vector<std::string>{"Server", "Location", "Connection"}));
        const std::string location = r.header("Location").value_or("");
        EXPECT_EQ(location.find_first_of("\r\n"), std::string::npos) << location;
        // The first blank line must also be the last four bytes of the reply, so neither a second
        // header block nor a body can follow.
        EXPECT_EQ(raw.find("\r\n\r\n"), raw.size() - 4) << "more than one header block";
        EXPECT_EQ(r.body, "");
        // The encoded Location still leads to the directory.
        EXPECT_EQ(send(get_line(as_sent_by_a_browser(location))).status(), 200) << location;
    }
    expect_no_processes_left();
}

TEST_F(HostilePaths, ARedirectNeverLeadsToAnotherHost) {
    // "//name/" in a Location is a reference to the host "name".
    dir.mkdir("www/example.com");
    // Decoded, "/%2f" is "//" and "/%5c%2f" is "/\/". Echoed as they stand, the first would name a
    // host, and browsers commonly read a backslash there as a slash.
    const char* targets[] = {"/%2fexample.com", "/%2f%2fexample.com", "/dir/..%2f%2fexample.com",
                             "/%2f%2f%2fexample.com", "/%5c%2fexample.com"};
    for (const char* target : targets) {
        SCOPED_TRACE(target);
        const Response r = send(get_line(target));
        EXPECT_EQ(r.status(), 301);
        const std::string location = r.header("Location").value_or("");
        // With position 0, rfind looks only at the start of the string. Together the two checks
        // ask for exactly one leading slash, which keeps the reference on the same host.
        EXPECT_EQ(location.rfind("//", 0), std::string::npos) << location;
        EXPECT_EQ(location.rfind('/', 0), 0u) << location;
        EXPECT_EQ(send(get_line(as_sent_by_a_browser(location))).status(), 200) << location;
    }
}

// The bytes of an access line that a client could use to forge or split
// lines: control bytes, and quotes beyond the four that delimit the fields.
void expect_one_clean_access_line(const std::string& before, const std::string& after) {
    const auto old_lines = access_texts(before), new_lines = access_texts(after);
    // Fatal because back() below needs at least one line, which old size plus one guarantees.
    ASSERT_EQ(new_lines.size(), old_lines.size() + 1);
    const std::string& line = new_lines.back();
    // Counts line feeds in the whole log, so a split-off piece that access_texts does not
    // recognise as an access line is still noticed.
    EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), std::count(before.begin(), before.end(), '\n') + 1)
        << "the request wrote more than one line";
    // The unsigned type matters: as a negative char, a byte from 0x80 up would compare below 0x20
    // and be reported as a control byte.
    for (unsigned char c : line) EXPECT_FALSE(c < 0x20 || c == 0x7F) << "raw byte " << int(c) << " in " << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '"'), 4) << line;
}

TEST_F(HostilePaths, ClientBytesCannotForgeAccessLines) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::string request;
        std::string escaped;  // what must stand in the line instead (either case of hex)
    };
    // Without --verbose the request writes its access line and nothing else.
    ASSERT_TRUE(server.start(hostile_site(dir), {}, false));
    // The expected texts are a backslash, an 'x' and two hex digits as characters, not the byte
    // itself. One method is written as two literals because "\x1bE" would otherwise be read as a
    // single, longer hex escape.
    const Case cases[] = {
        {"line feed in the path", get_line("/a%0A[Sat%20Dec%2021%2002:49:00%20UTC%202024]%20fake"), "\\x0a"},
        {"carriage return in the path", get_line("/a%0D%0A"), "\\x0d"},
        {"quote in the path", get_line("/a%22%20%22forged"), "\\x22"},
        {"backslash-like bytes in the path", get_line("/a%1b[2J"), "\\x1b"},
        {"line feed in the method", "GE\nT /a.txt HTTP/1.0\r\n\r\n"s, "\\x0a"},
        {"tab and escape in the method",
         "G\t\x1b"
         "ET /a.txt HTTP/1.0\r\n\r\n"s,
         "\\x09"},
        {"quote and backslash in the user agent", "GET /a.txt HTTP/1.0\r\nUser-Agent: x\" \"y\\z\x1b[31m\r\n\r\n"s,
         "\\x22"},
        {"control bytes in the user agent", "GET /a.txt HTTP/1.0\r\nUser-Agent: \x01\x7f\r\n\r\n"s, "\\x7f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = server.log();
        send(c.request);
        const std::string after = server.log();
        expect_one_clean_access_line(before, after);
        // A fatal failure in the helper ends only the helper, so this line still runs when there
        // is no access line and must not call back() on an empty list.
        std::string line = access_texts(after).empty() ? "" : access_texts(after).back();
        // Lower-casing the line lets "\x0A" and "\x0a" both match the table.
        std::transform(line.begin(), line.end(), line.begin(), [](unsigned char ch) { return std::tolower(ch); });
        EXPECT_NE(line.find(c.escaped), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace dorv::e2e::hostile
