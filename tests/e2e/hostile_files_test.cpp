// Hostile requests against what lies in the document root: HEAD on every
// kind of answer, odd If-Modified-Since values, a request body with
// pipelined requests behind it, files that are no regular files (a FIFO, a
// socket, a device) or cannot be read, links to what the kernel shows of
// the serving process (its descriptors, environment, memory map) and of the
// machine, and file names and a readme made to break the listing page.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "dorv_expect.h"
#include "dorv_harness.h"
#include "hostile_support.h"

namespace dorv::e2e::hostile {
namespace {

using namespace std::chrono_literals;

// Upper limit for the wait, not a fixed delay to sit through: the wait is for the number of the
// server's child processes to come down to 0.
constexpr milliseconds kProcessesGone{12000};
constexpr std::string_view kOctets = "application/octet-stream";

// SetUp only lays out the site and keeps the configuration text. Each test starts a server itself,
// after it has added its own files, and AnUnreadableFileIsRefused passes the same text to a
// LimitedServer instead.
class HostileFiles : public ::testing::Test {
protected:
    // The extra directives name README and index.html, so that the tests below can plant files
    // under these names and have the server try to use them.
    void SetUp() override { config = hostile_site(dir, "ReadmeFile README\nDirectoryIndex index.html\n"); }
    void start() { ASSERT_TRUE(server.start(config)); }

    void expect_no_processes_left() { EXPECT_TRUE(wait_for_children(server.pid(), 0, kProcessesGone).empty()); }

    // Must stay ahead of server, whose initializer uses it. Members are destroyed in reverse
    // order, so the server also goes before its directory.
    TempDir dir;
    DorvServer server{dir};
    std::string config;
};

TEST_F(HostileFiles, HeadSendsNoBodyBytesForAnyKindOfAnswer) {
    start();
    const time_t mtime = dir.mtime("www/a.txt");
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    // The 304 case needs the date of the file as it is on disk, so mtime is read before the table
    // is built.
    const Case cases[] = {
        {"file", "HEAD /a.txt HTTP/1.0\r\n\r\n", 200},
        {"listing", "HEAD /dir/ HTTP/1.0\r\n\r\n", 200},
        {"redirect", "HEAD /dir HTTP/1.0\r\n\r\n", 301},
        {"error page", "HEAD /missing HTTP/1.0\r\n\r\n", 404},
        {"not modified", "HEAD /a.txt HTTP/1.0\r\nIf-Modified-Since: " + http_date(mtime) + "\r\n\r\n", 304},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string raw = fetch(server.port(), c.request);
        const Response r = parse_response(raw);
        EXPECT_EQ(r.status(), c.status);
        EXPECT_TRUE(r.complete);
        // The head accounts for all the bytes received, so a single byte of body after it fails
        // the test.
        EXPECT_EQ(raw.size(), r.head.size()) << "body bytes after the head";
    }
    // These two compare complete replies, so a wrong, extra or misplaced header line fails as
    // well, which the size check above would let through.
    EXPECT_EQ(fetch(server.port(), "HEAD /a.txt HTTP/1.0\r\n\r\n"),
              file_response(kOctets, "alpha\n", mtime, kSignature, true));
    EXPECT_EQ(fetch(server.port(), "HEAD /missing HTTP/1.0\r\n\r\n"),
              error_response(404, machine_hostname(), 80, kSignature, true));
}

TEST_F(HostileFiles, OnlyAWellFormedIfModifiedSinceCanGiveNotModified) {
    start();
    const time_t mtime = dir.mtime("www/a.txt");
    struct Case {
        std::string value;
        int status;
    };
    // A well-formed date gives 304 when it is the file's time or later, even a year ahead, and 200
    // when it is one second earlier. A correct date with " and more" behind it gives 200, so the
    // value must be a date as a whole, not just begin with one.
    const Case cases[] = {
        {http_date(mtime), 304},
        {http_date(mtime + 86400 * 365), 304},
        {"Fri, 31 Dec 9999 23:59:59 GMT", 304},
        {http_date(mtime - 1), 200},
        {"", 200},
        {"garbage", 200},
        {http_date(mtime) + " and more", 200},
        {"Sat, 99 Foo 2024 99:99:99 GMT", 200},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 200},
        {"Thu, 01 Jan 1970 00:00:00", 200},
        {std::string(5000, '9'), 200},
        {"%n%n%n%s%s", 200},
    };
    for (const Case& c : cases) {
        // Cut to 40 characters so that the value of 5000 digits does not flood the failure
        // message.
        SCOPED_TRACE(c.value.substr(0, 40));
        const Response r =
            parse_response(fetch(server.port(), "GET /a.txt HTTP/1.0\r\nIf-Modified-Since: " + c.value + "\r\n\r\n"));
        EXPECT_EQ(r.status(), c.status);
        EXPECT_EQ(r.body, c.status == 200 ? "alpha\n" : "");
    }
    expect_no_processes_left();
}

TEST_F(HostileFiles, ABodyAndPipelinedRequestsDoNotCostTheResponse) {
    const std::string big(256 * 1024, 'z');
    dir.write("www/big.bin", big);
    start();
    // The announced length, 1048576, equals the 1 << 20 bytes of 'B' added next, so the three
    // further requests begin exactly where the body ends.
    std::string request = "GET /big.bin HTTP/1.0\r\nContent-Length: 1048576\r\n\r\n";
    request += std::string(1 << 20, 'B');
    for (int i = 0; i < 3; ++i) request += "GET /a.txt HTTP/1.0\r\n\r\n";
    // Closing a TCP socket while received bytes are still unread can send a reset, and a reset can
    // destroy response data the client has not read yet. That is why the reply must end in a plain
    // close although the client sent over 1 MiB that the answer does not need.
    const RawReply reply = round_trip(server.port(), request, 20s);
    EXPECT_TRUE(reply.closed);
    EXPECT_FALSE(reply.reset);
    // Equality with one single response also shows that the pipelined requests got no answers of
    // their own.
    EXPECT_EQ(reply.bytes, file_response(kOctets, big, dir.mtime("www/big.bin")));
    expect_no_processes_left();
}

// Opening a FIFO for reading normally blocks until a writer opens it, and no writer ever comes
// here. A server that opened one the plain way would hang, so the replies are timed as well as
// compared.
TEST_F(HostileFiles, FilesThatAreNotRegularAreRefusedWithoutBlocking) {
    ASSERT_EQ(::mkfifo((dir / "www/fifo").c_str(), 0644), 0);
    Fd unix_sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock_path = dir / "www/sock";
    // Strictly less, so that at least one zero byte of the cleared addr remains after the copied
    // path and ends it.
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
    ASSERT_EQ(::bind(unix_sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(unix_sock.get(), 1), 0);
    // Making a device node usually takes root, so failure is no error here: the result decides
    // whether /zero is asked for and whether the test ends as skipped.
    const bool have_device = ::mknod((dir / "www/zero").c_str(), S_IFCHR | 0644, makedev(1, 5)) == 0;
    // An index file and a readme that are FIFOs: the listing is sent instead.
    dir.mkdir("www/fifo-index");
    dir.mkdir("www/fifo-readme");
    ASSERT_EQ(::mkfifo((dir / "www/fifo-index/index.html").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo((dir / "www/fifo-readme/README").c_str(), 0644), 0);
    start();
    for (const char* listing : {"/fifo-index/", "/fifo-readme/"}) {
        SCOPED_TRACE(listing);
        const RawReply reply = round_trip(server.port(), "GET " + std::string(listing) + " HTTP/1.0\r\n\r\n", 10s);
        // The round trip itself may last up to 10 s, so a server that gives up on the FIFO late
        // still fails here, with a message that says why.
        EXPECT_LT(reply.seconds, 4.0) << "the server waited on the FIFO";
        const Response r = parse_response(reply.bytes);
        EXPECT_EQ(r.status(), 200);
        EXPECT_NE(r.body.find("<title>Index of " + std::string(listing) + "</title>"), std::string::npos);
    }

    std::vector<std::string> targets{"/fifo", "/sock"};
    if (have_device) targets.emplace_back("/zero");
    for (const std::string& target : targets) {
        SCOPED_TRACE(target);
        const RawReply reply = round_trip(server.port(), "GET " + target + " HTTP/1.0\r\n\r\n", 10s);
        EXPECT_TRUE(reply.closed);
        EXPECT_LT(reply.seconds, 4.0) << "the server waited on the file";
        EXPECT_EQ(reply.bytes, error_response(403, machine_hostname(), 80));
    }
    EXPECT_EQ(get(server.port(), "/a.txt").body, "alpha\n");
    expect_no_processes_left();
    // Stands last so that the FIFO and socket checks have already run by the time the test is
    // marked as skipped.
    if (!have_device) GTEST_SKIP() << "no device node could be made (not root?); FIFO and socket checked";
}

TEST_F(HostileFiles, LinksToTheProcessesOwnStateAndToSysfsAreNeverServedAndTheLogIsNotForAll) {
    std::vector<std::pair<std::string, std::string>> links;  // name in www, target
    // /proc/self means whichever process follows the link, so these reach the server's own
    // descriptors when it opens them, not those of the test.
    for (int n = 0; n <= 20; ++n) links.emplace_back("fd" + std::to_string(n), "/proc/self/fd/" + std::to_string(n));
    links.emplace_back("environ", "/proc/self/environ");
    links.emplace_back("maps", "/proc/self/maps");
    // The targets with a trailing slash are directories. The loop below uses that slash to decide
    // which names to ask for a second time as a directory.
    links.emplace_back("self", "/proc/self/");
    links.emplace_back("fds", "/proc/self/fd/");
    links.emplace_back("cwd", "/proc/self/cwd/");
    links.emplace_back("sys", "/sys/kernel/");
    // What lies in /sys/kernel differs between kernels, so the first regular file found is taken
    // instead of a fixed name. If there is none, the test goes on without this link.
    for (const auto& e : std::filesystem::directory_iterator("/sys/kernel")) {
        if (!e.is_regular_file()) continue;
        links.emplace_back("sysfile", e.path().string());
        break;
    }
    // A symlink can be made whether or not its target exists, so descriptor numbers that the
    // server never opens do no harm here; 404 is accepted for them below.
    for (const auto& [name, target] : links)
        ASSERT_EQ(::symlink(target.c_str(), (dir / ("www/" + name)).c_str()), 0) << name;
    start();
    for (const auto& [name, target] : links) {
        SCOPED_TRACE(name + " -> " + target);
        const std::string raw = fetch(server.port(), "GET /" + name + " HTTP/1.0\r\n\r\n");
        const int status = parse_response(raw).status();
        // A 301 only adds the slash to a directory's name and shows none of its content. The
        // second request, with the slash, must then be refused outright.
        EXPECT_TRUE(status == 403 || status == 404 || status == 301) << raw.substr(0, 200);
        if (target.back() == '/') {
            const int listed = parse_response(fetch(server.port(), "GET /" + name + "/ HTTP/1.0\r\n\r\n")).status();
            EXPECT_TRUE(listed == 403 || listed == 404) << listed;
        }
    }
    EXPECT_EQ(get(server.port(), "/a.txt").body, "alpha\n");
    struct stat st {};
    ASSERT_EQ(::stat(server.log_path().c_str(), &st), 0);
    // The mask 0137 covers execute for the owner, write and execute for the group, and everything
    // for others. Mode 0640 passes, while 0644 leaves 04 and fails.
    EXPECT_EQ(st.st_mode & 0137, 0u) << "the log is created with mode " << std::oct << (st.st_mode & 0777);
}

TEST_F(HostileFiles, AnUnreadableFileIsRefused) {
    dir.write("www/locked.txt", std::string(kSentinel));
    ASSERT_EQ(::chmod((dir / "www/locked.txt").c_str(), 0), 0);
    // Root reads any file, so the server runs as an ordinary user here.
    LimitedServer limited(dir);
    Limits limits;
    // Without root the server keeps the user of the test. That user owns the file, but mode 0
    // denies reading to the owner too, so the 403 is expected either way.
    if (::geteuid() == 0) limits.uid = kNobody;
    ASSERT_TRUE(limited.start(config, limits));
    const std::string raw = fetch(limited.port(), "GET /locked.txt HTTP/1.0\r\n\r\n");
    EXPECT_EQ(parse_response(raw).status(), 403);
    EXPECT_FALSE(leaks_sentinel(raw));
    // Shows that the limited server can read the rest of the site, so the 403 comes from this
    // file's mode and not from a root it cannot reach.
    EXPECT_EQ(parse_response(fetch(limited.port(), "GET /a.txt HTTP/1.0\r\n\r\n")).body, "alpha\n");
}

TEST_F(HostileFiles, AHugeReadmeIsShownOnlyInPart) {
    // Every byte is a '<', which grows fourfold when escaped: sent whole, these 8 MiB would make a
    // page of 32 MiB.
    dir.write("www/big-readme/README", std::string(8u << 20, '<'));
    // At 8 GiB, a server that read the whole file before cutting it would be noticed by its time
    // or memory.
    dir.make_sized("www/sparse-readme/README", 8ll << 30);
    start();
    for (const char* listing : {"/big-readme/", "/sparse-readme/"}) {
        SCOPED_TRACE(listing);
        const RawReply reply = round_trip(server.port(), "GET " + std::string(listing) + " HTTP/1.0\r\n\r\n", 20s);
        const Response r = parse_response(reply.bytes);
        EXPECT_EQ(r.status(), 200);
        EXPECT_NE(r.body.find("<pre><code>"), std::string::npos);
        // At most a bounded part of the readme, escaped (each '<' is four bytes).
        EXPECT_LT(r.body.size(), 4u * (1u << 20) + 4096) << "the whole readme was read";
    }
    expect_no_processes_left();
}

TEST_F(HostileFiles, HostileNamesInAListingAreEscapedAndTheirLinksWork) {
    // Each name breaks a different step. Left unescaped in a link, "q?x.txt" would end at the
    // query, "h#x.txt" at the fragment, and "p%41.txt" would decode to "pA.txt". The name "..." is
    // an ordinary file and must not be taken for a parent directory.
    const std::vector<std::string> names = {
        "a<b>.txt",
        "<script>alert(1)",
        "q?x.txt",
        "h#x.txt",
        "p%41.txt",
        "pct%.txt",
        "amp&x.txt",
        "quote\"x.txt",
        "apos'x.txt",
        "sp ace.txt",
        "semi;colon=eq@.txt",
        "...",
        "-dash",
        "plus+comma,.txt",
        "tab\tname",
        "nl\nname",
        "\xc3\xa9t\xc3\xa9.txt",
        std::string(40, '<') + ".txt",
    };
    for (const std::string& name : names) dir.write("www/list/" + name, "content of " + name);
    dir.write("www/list/README", "<script>alert('readme')</script> & more");
    start();

    const std::string raw = fetch(server.port(), "GET /list/ HTTP/1.0\r\n\r\n");
    const Response page = parse_response(raw);
    ASSERT_EQ(page.status(), 200);
    // Covers both sources at once, the file name "<script>alert(1)" and the readme.
    EXPECT_EQ(page.body.find("<script>"), std::string::npos);
    EXPECT_NE(page.body.find("<pre><code>&lt;script&gt;alert('readme')&lt;/script&gt; &amp; more</code></pre>"),
              std::string::npos);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string href = url_escape(name);
        // Names over 31 bytes show their first 28 and three dots. Here only the one of 44 bytes is
        // cut, to 28 '<' and the dots. Cutting comes before escaping, so that no "&lt;" is split,
        // while the link keeps the full name.
        const std::string shown = name.size() > 31 ? name.substr(0, 28) + "..." : name;
        EXPECT_NE(page.body.find("<a href=\"" + href + "\"><code>" + html_escape(shown) + "</code></a>"),
                  std::string::npos);
        const Response file =
            parse_response(fetch(server.port(), "GET /list/" + as_sent_by_a_browser(href) + " HTTP/1.0\r\n\r\n"));
        EXPECT_EQ(file.status(), 200);
        // Each file holds its own name, so a link that leads to a different file of the list is
        // caught too.
        EXPECT_EQ(file.body, "content of " + name);
    }
    expect_no_processes_left();
}

}  // namespace
}  // namespace dorv::e2e::hostile
