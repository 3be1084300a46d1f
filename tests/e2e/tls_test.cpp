// HTTPS of the server itself, end to end: the certificates are made here
// with the openssl command, the server is the real binary, and the clients
// are OpenSSL's (through the test's own client), curl, openssl s_client,
// Python, Node and wget.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "../package/pkg_support.h"
#include "dorv_harness.h"
#include "listen_support.h"
#include "tls_support.h"

namespace dorv::e2e {
namespace {

using namespace std::chrono_literals;
using pkg::find_program;
using ::testing::HasSubstr;
using ::testing::Not;

// GTEST_SKIP returns from the function it stands in, so this has to be a macro used directly in
// the test body: inside a helper function it would leave the helper and the test would run on. The
// do/while makes it one statement that takes a semicolon.
#define REQUIRE_CA(ca)                              \
    do {                                            \
        if (!(ca).ok()) GTEST_SKIP() << (ca).why(); \
    } while (0)

// The limit for a whole client process. The scripts give a single request 10 s, so one stall is
// reported by the script itself, while 100 stalls in a row (1000 s) are cut off here.
constexpr milliseconds kClientTimeout{60000};

// A plain port (${PORT}) and a TLS port (${PORT2}). The top level serves
// www with top.test's certificate; a.test has its own certificate and HSTS,
// b.test its own RSA certificate and a redirect of plain HTTP; c.test has no
// certificate of its own.
class Tls : public ::testing::Test {
protected:
    // Without a CA this returns with nothing made and no failure, and REQUIRE_CA at the top of
    // each test turns that into a skip. A failed ASSERT here is different: gtest marks the test
    // failed and does not run its body.
    void SetUp() override {
        if (!ca.ok()) return;
        for (const char* name : {"top.test", "a.test"}) ASSERT_TRUE(ca.leaf(name)) << ca.why();
        ASSERT_TRUE(ca.leaf("b.test", KeyKind::rsa)) << ca.why();
        // The body of name.txt tells which site answered: "a\n" comes from a.test's directory,
        // "www\n" from the top level. The tests also count its bytes, four for "www\n".
        for (const char* site : {"www", "a", "b", "c"}) dir.write(std::string(site) + "/name.txt", std::string(site) + "\n");
        dir.write("www/sub/one.txt", "one\n");
    }

    // The ${DIR} stays as text in the string made here. The Allow block is for the same directory
    // as the DocumentRoot, so each virtual host opens its own tree.
    std::string site(const std::string& name) const {
        return "DocumentRoot ${DIR}/" + name + "\nBeginDirectory ${DIR}/" + name + "\nAllow all\nEndDirectory\n";
    }
    // The certificate lines of top.test stand outside any virtual host, which makes them the ones
    // c.test and unknown names fall back on. `extra` comes after the last EndVirtualHost, so a
    // directive such as "KeepAlive on" lands at the top level and not inside c.test.
    std::string config(const std::string& extra = "") const {
        return "Listen ${PORT}\nListenTLS ${PORT2}\n" + site("www") + ca.lines("top.test") +
               "BeginVirtualHost a.test\n" + site("a") + ca.lines("a.test") +
               "StrictTransportSecurity max-age=60; includeSubDomains\nEndVirtualHost\n"
               "BeginVirtualHost b.test\n" + site("b") + ca.lines("b.test") + "RedirectToHTTPS on\nEndVirtualHost\n"
               "BeginVirtualHost c.test\n" + site("c") + "EndVirtualHost\n" + extra;
    }
    // Returns void because ASSERT_TRUE can be used only in a function that does. Call it after
    // writing the files and directives that the server is to find at its start.
    void start(const std::string& extra = "") { ASSERT_TRUE(server.start(config(extra))); }
    // Ports are counted in the order of the listen lines in config(): 0 is Listen ${PORT}, which
    // port() gives without an argument, and 1 is ListenTLS ${PORT2}.
    int tls_port() const { return server.port(1); }
    // The URL keeps the test name instead of the address, since curl takes both the SNI and the
    // name to check in the certificate from it. resolve() then supplies the address.
    std::string https(const std::string& host, const std::string& path) const {
        return "https://" + host + ":" + std::to_string(tls_port()) + path;
    }
    std::string resolve(const std::string& host) const {
        return host + ":" + std::to_string(tls_port()) + ":127.0.0.1";
    }
    // curl over TLS to host (trusting the test CA only): the head and body.
    ProcessResult curl_tls(const std::string& host, const std::string& path, std::vector<std::string> extra = {}) {
        // -i puts the response head in front of the body on standard output, where
        // parse_response() can read both. The URL goes last, after the caller's extra options.
        std::vector<std::string> args{"--cacert", ca.ca_path(), "--resolve", resolve(host), "-i"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(https(host, path));
        return curl(args);
    }
    // SNI and Host are separate arguments so that a test can make them disagree. HTTP/1.0 has the
    // server close after its answer, and tls_round_trip() reads until that close.
    TlsReply request(const std::string& sni, const std::string& host, const std::string& target = "/name.txt") {
        TlsOptions options;
        options.sni = sni;
        return tls_round_trip(tls_port(), ca, make_request("GET", target, {{"Host", host}}, "HTTP/1.0"), options);
    }

    // The order matters: ca and server are built from dir, so dir must be declared first.
    // Destruction runs backwards, so the server goes before the directory that holds its files.
    TempDir dir;
    TestCa ca{dir};
    DorvServer server{dir};
};

TEST_F(Tls, CurlGetsFilesHeadRangesNotModifiedAndListings) {
    REQUIRE_CA(ca);
    start();
    const Response get = parse_response(curl_tls("top.test", "/name.txt").out);
    EXPECT_EQ(get.status(), 200);
    EXPECT_EQ(get.body, "www\n");
    // The server's own date is kept and sent back further down as If-Modified-Since. It then
    // equals the file's time exactly, whatever the clock said when the file was written.
    const std::string modified = get.header("Last-Modified").value_or("");
    ASSERT_FALSE(modified.empty());

    // With -I curl sends HEAD: Content-Length must still be that of the file, 4 for "www\n", while
    // no body follows.
    const Response head = parse_response(curl_tls("top.test", "/name.txt", {"-I"}).out);
    EXPECT_EQ(head.status(), 200);
    EXPECT_EQ(head.header("Content-Length"), "4");
    EXPECT_EQ(head.body, "");

    // Both ends of a range are included: bytes 1 and 2 of "www\n" are "ww", out of a total of 4.
    const Response range = parse_response(curl_tls("top.test", "/name.txt", {"-r", "1-2"}).out);
    EXPECT_EQ(range.status(), 206);
    EXPECT_EQ(range.body, "ww");
    EXPECT_EQ(range.header("Content-Range"), "bytes 1-2/4");

    const Response unchanged =
        parse_response(curl_tls("top.test", "/name.txt", {"-H", "If-Modified-Since: " + modified}).out);
    EXPECT_EQ(unchanged.status(), 304);

    const Response listing = parse_response(curl_tls("top.test", "/sub/").out);
    EXPECT_EQ(listing.status(), 200);
    EXPECT_THAT(listing.body, HasSubstr("one.txt"));
}

// A listing of about half a megabyte goes out in pieces through TLS as it
// does in clear text: the same page, whole, with its length.
TEST_F(Tls, ALargeListingArrivesWholeAndAsInClearText) {
    REQUIRE_CA(ca);
    // Long names swell the page: "entry-", one to four digits, "-" and 40 letters make 48 to 51
    // characters. The 400000 bytes expected below come to 200 for each of the 2000 entries.
    const std::string padding(40, 'p');
    for (int i = 0; i < 2000; ++i) dir.write("www/many/entry-" + std::to_string(i) + "-" + padding, "");
    start();
    const Response secure = parse_response(curl_tls("top.test", "/many/").out);
    ASSERT_EQ(secure.status(), 200);
    // The announced length against the bytes received shows a page cut short or padded, and the
    // closing tag shows that the last piece came too.
    EXPECT_EQ(secure.header("Content-Length"), std::to_string(secure.body.size()));
    EXPECT_GT(secure.body.size(), 400000U);
    EXPECT_TRUE(secure.body.ends_with("</html>\n"));
    // The footer names the host and port that the request's Host names.
    const Response plain = parse_response(fetch(
        server.port(), make_request("GET", "/many/", {{"Host", "top.test:" + std::to_string(tls_port())}})));
    EXPECT_EQ(secure.body, plain.body);
}

// A head of many KiB arrives in one record, far more than one read of the
// connection takes: the rest waits decrypted inside TLS, where the socket
// does not show it.
TEST_F(Tls, ALongHeadInOneRecordIsReadWhole) {
    REQUIRE_CA(ca);
    start();
    // The filler brings the head to a little over 12000 bytes, below the 16384 that one TLS record
    // may carry, so the head still fits in a single record.
    const std::string head =
        make_request("GET", "/name.txt", {{"Host", "a.test"}, {"X-Filler", std::string(12000, 'f')}}, "HTTP/1.0");
    TlsOptions options;
    options.sni = "a.test";
    const TlsReply reply = tls_round_trip(tls_port(), ca, head, options);
    ASSERT_TRUE(reply.handshake) << reply.error;
    const Response r = parse_response(reply.bytes);
    EXPECT_EQ(r.status(), 200) << r.status_line;
    EXPECT_EQ(r.body, "a\n");
}

TEST_F(Tls, EachServerNameGetsItsCertificateAndTheConnectionEndsWithCloseNotify) {
    REQUIRE_CA(ca);
    start();
    struct Case {
        std::string sni;
        std::string host;
        std::string certificate;
        std::string body;
    };
    // The certificate follows the SNI and the body follows the Host. The c.test row keeps the two
    // apart: it shows top.test's certificate but c's own file, whereas the unknown other.test gets
    // both from the top level.
    const Case cases[] = {
        {"a.test", "a.test", "a.test", "a\n"},
        {"b.test", "b.test", "b.test", "b\n"},
        {"c.test", "c.test", "top.test", "c\n"},        // no certificate of its own
        {"other.test", "other.test", "top.test", "www\n"},
        {"", "top.test", "top.test", "www\n"},           // no SNI
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sni.empty() ? "(no SNI)" : c.sni);
        // `verified` is not checked here, because a certificate for top.test cannot verify for
        // c.test or other.test. The curl loop below covers the names that have a certificate of
        // their own.
        const TlsReply reply = request(c.sni, c.host);
        ASSERT_TRUE(reply.handshake) << reply.error;
        EXPECT_EQ(reply.peer_name, c.certificate);
        EXPECT_EQ(reply.protocol, "TLSv1.3");
        EXPECT_EQ(parse_response(reply.bytes).body, c.body);
        EXPECT_TRUE(reply.close_notify) << reply.error;
    }
    // curl checks the name against the certificate, for each host.
    for (const char* host : {"a.test", "b.test", "top.test"}) {
        // curl exits with an error when the chain or the name does not match, so status 0 is the
        // whole check. c.test is left out of this loop since it is served with top.test's
        // certificate.
        const ProcessResult r = curl_tls(host, "/name.txt");
        EXPECT_EQ(r.exit_status, 0) << host << ": " << r.err;
    }
}

TEST_F(Tls, TlsOneTwoAlpnAndWeakProtocols) {
    REQUIRE_CA(ca);
    start();
    TlsOptions options;
    options.sni = "a.test";
    options.max_version = TLS1_2_VERSION;
    // In wire form each protocol is a length byte and its name: 2 and "h2" take 3 bytes, 8 and
    // "http/1.1" take 9, hence 12. h2 is offered first, so the answer http/1.1 shows that the
    // server chooses by what it speaks and not by the client's order.
    options.alpn = std::string("\x02h2\x08http/1.1", 12);
    const TlsReply reply = tls_round_trip(tls_port(), ca, "GET /name.txt HTTP/1.0\r\nHost: a.test\r\n\r\n", options);
    ASSERT_TRUE(reply.handshake) << reply.error;
    EXPECT_EQ(reply.protocol, "TLSv1.2");
    EXPECT_EQ(reply.alpn, "http/1.1");
    EXPECT_EQ(parse_response(reply.bytes).body, "a\n");
    // TLS 1.1 and 1.0 are refused.
    for (const char* old : {"-tls1_1", "-tls1"}) {
        // SECLEVEL=0 lets the client itself offer the old versions. At a higher level OpenSSL may
        // refuse them on its own side, and the test would pass without having asked the server.
        const ProcessResult r = run_openssl({"s_client", "-connect", "127.0.0.1:" + std::to_string(tls_port()), old,
                                             "-cipher", "DEFAULT:@SECLEVEL=0"});
        EXPECT_NE(r.exit_status, 0) << old << ": " << r.out;
    }
}

TEST_F(Tls, AHostOfAnotherCertificateGetsMisdirectedRequest) {
    REQUIRE_CA(ca);
    start();
    struct Case {
        std::string sni;
        std::string host;
        int status;
    };
    // The status depends on the certificates, not on the names being equal: 421 when the Host's
    // site uses another certificate than the one the SNI picked, 200 when both lead to the same
    // one. The last row sends "a.test:0", so a port in Host must not count as a different host.
    const Case cases[] = {
        {"a.test", "b.test", 421},     {"a.test", "top.test", 421}, {"top.test", "a.test", 421},
        {"top.test", "c.test", 200},   // c.test is served with the top level's certificate
        {"", "other.test", 200},       {"a.test", "a.test:" + std::to_string(0), 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sni + " / " + c.host);
        const Response r = parse_response(request(c.sni, c.host).bytes);
        EXPECT_EQ(r.status(), c.status) << r.status_line;
        if (c.status == 421) {
            EXPECT_THAT(r.body, HasSubstr("<title>421 Misdirected Request</title>"));
        }
    }
}

TEST_F(Tls, StrictTransportSecurityOverTlsOnlyAndPlainRequestsRedirected) {
    REQUIRE_CA(ca);
    start();
    const Response secure = parse_response(request("a.test", "a.test").bytes);
    EXPECT_EQ(secure.header("Strict-Transport-Security"), "max-age=60; includeSubDomains");
    // The header has to be on error responses as well, so a 404 is asked for on purpose.
    const Response secure_error = parse_response(request("a.test", "a.test", "/missing").bytes);
    EXPECT_EQ(secure_error.status(), 404);
    EXPECT_EQ(secure_error.header("Strict-Transport-Security"), "max-age=60; includeSubDomains");
    // a.test has no RedirectToHTTPS, so its plain request is answered with the file and without
    // the header.
    const Response plain = parse_response(fetch(server.port(), "GET /name.txt HTTP/1.0\r\nHost: a.test\r\n\r\n"));
    EXPECT_EQ(plain.body, "a\n");
    EXPECT_EQ(plain.header("Strict-Transport-Security"), std::nullopt);
    EXPECT_EQ(parse_response(request("top.test", "top.test").bytes).header("Strict-Transport-Security"), std::nullopt);

    // b.test sends plain requests to its first ListenTLS port.
    const std::string raw = fetch(server.port(), "GET /dir/a%20b.txt?x=1&y=%22 HTTP/1.1\r\nHost: b.test\r\n\r\n");
    const Response moved = parse_response(raw);
    EXPECT_EQ(moved.status(), 301);
    EXPECT_EQ(moved.header("Location"), "https://b.test:" + std::to_string(tls_port()) + "/dir/a%20b.txt?x=1&y=%22");
    EXPECT_EQ(moved.body, "");
    EXPECT_EQ(parse_response(request("b.test", "b.test").bytes).body, "b\n");
    // curl follows it.
    const ProcessResult followed = curl({"-L", "--cacert", ca.ca_path(), "--resolve", resolve("b.test"), "-H",
                                         "Host: b.test", "http://127.0.0.1:" + std::to_string(server.port()) + "/name.txt"});
    EXPECT_EQ(followed.out, "b\n") << followed.err;
}

TEST_F(Tls, ClearTextAndGarbageOnTheTlsPort) {
    REQUIRE_CA(ca);
    start();
    // The answer is read as clear text: a client that has not begun TLS could not read an
    // encrypted one.
    const RawReply plain = round_trip(tls_port(), "GET / HTTP/1.1\r\nHost: top.test\r\n\r\n", 10s);
    EXPECT_TRUE(plain.closed);
    const Response refused = parse_response(plain.bytes);
    EXPECT_EQ(refused.status_line, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(refused.header("Content-Type"), "text/plain");
    EXPECT_EQ(refused.body, "This port speaks TLS: send the request as https.\n");
    // Bytes that are not TLS get an alert (a record of type 21) and the end.
    const RawReply garbage = round_trip(tls_port(), std::string("\x16\x03\x01\x00\x05\x02\xff\xff\xff\xff", 10), 10s);
    EXPECT_TRUE(garbage.closed);
    ASSERT_FALSE(garbage.bytes.empty());
    EXPECT_EQ(garbage.bytes[0], '\x15');
    // Here the test asks only that the connection ends, not what is sent before it does.
    const RawReply binary = round_trip(tls_port(), std::string("\x00\x01\x02\x03\xfe\xfd\xfc", 7), 10s);
    EXPECT_TRUE(binary.closed);
    EXPECT_TRUE(server.wait_connections_done()) << "a connection process is left";
}

TEST_F(Tls, RenegotiationIsRefused) {
    REQUIRE_CA(ca);
    start();
    // A line "R" on standard input makes s_client ask for renegotiation. TLS 1.3 has none, so the
    // version is held at 1.2, and -ign_eof must stay out because s_client then no longer obeys
    // such letters.
    const ProcessResult r = run_openssl({"s_client", "-connect", "127.0.0.1:" + std::to_string(tls_port()), "-tls1_2",
                                         "-servername", "a.test", "-CAfile", ca.ca_path()},
                                        "R\n");
    // The first text shows that the client really asked, without which the second would prove
    // nothing. The two streams are joined so that it does not matter which one a message goes to.
    EXPECT_THAT(r.out + r.err, HasSubstr("RENEGOTIATING"));
    EXPECT_THAT(r.out + r.err, HasSubstr("no renegotiation"));
}

TEST_F(Tls, AModuleThatWritesThroughDvWriteWorksUnchanged) {
    REQUIRE_CA(ca);
    start("LoadModule ${MODULES}/mod_req_write.so\n");
    const TlsReply reply = request("top.test", "top.test", "/written");
    ASSERT_TRUE(reply.handshake) << reply.error;
    EXPECT_EQ(parse_response(reply.bytes).body, "written\n");
    EXPECT_TRUE(reply.close_notify);
    // The same request on the plain port gives the same body, so what the module writes does not
    // depend on the transport beneath it.
    EXPECT_EQ(parse_response(fetch(server.port(), "GET /written HTTP/1.0\r\n\r\n")).body, "written\n");
}

// openssl s_client saves its session and offers it on the next connection,
// which another connection process serves.
TEST_F(Tls, SessionsResumeInTls12And13AlsoAfterAReload) {
    REQUIRE_CA(ca);
    start();
    const std::string connect = "127.0.0.1:" + std::to_string(tls_port());
    const std::string request_text = "GET /name.txt HTTP/1.0\r\nHost: a.test\r\n\r\n";
    // `option` is -sess_out to save a session in `file` or -sess_in to offer it. -ign_eof keeps
    // s_client reading after its input ends. That matters most in TLS 1.3, where the session
    // tickets come after the handshake; the HTTP/1.0 request makes the server close and so ends
    // the run.
    const auto connect_with = [&](const char* version, const std::string& option, const std::string& file) {
        return run_openssl({"s_client", "-connect", connect, version, "-servername", "a.test", "-CAfile", ca.ca_path(),
                            "-ign_eof", option, file},
                           request_text);
    };
    for (const char* version : {"-tls1_2", "-tls1_3"}) {
        SCOPED_TRACE(version);
        // One file per version, such as session-tls1_2, because a session can be resumed only in
        // the version it was made with. The loop after the reload reads the same files.
        const std::string session = dir / (std::string("session") + version);
        const ProcessResult first = connect_with(version, "-sess_out", session);
        EXPECT_THAT(first.out, HasSubstr("New, TLSv1."));
        EXPECT_THAT(first.out, HasSubstr("\r\n\r\na\n"));
        const ProcessResult again = connect_with(version, "-sess_in", session);
        EXPECT_THAT(again.out, HasSubstr("Reused, TLSv1.")) << again.out;
    }
    ::kill(server.pid(), SIGHUP);
    ASSERT_TRUE(server.wait_for_log("Reloaded the configuration")) << server.log();
    for (const char* version : {"-tls1_2", "-tls1_3"}) {
        SCOPED_TRACE(version);
        // The session offered was saved before the reload, so it can be reused only if the server
        // can still open what it issued then.
        const ProcessResult after = connect_with(version, "-sess_in", dir / (std::string("session") + version));
        EXPECT_THAT(after.out, HasSubstr("Reused, TLSv1.")) << "the reloaded server lost the ticket keys";
    }
}

TEST_F(Tls, SighupServesARenewedCertificateAndKeepsTheOldOneForABrokenOne) {
    REQUIRE_CA(ca);
    start();
    // The serial number tells two certificates for the same name apart. It is read before leaf()
    // writes over the file.
    const std::string before = run_openssl({"x509", "-in", ca.cert_path("a.test"), "-noout", "-serial"}).out;
    ASSERT_TRUE(ca.leaf("a.test")) << ca.why();  // renewed in place
    const std::string renewed = run_openssl({"x509", "-in", ca.cert_path("a.test"), "-noout", "-serial"}).out;
    // If both had the same serial, the comparisons below could not tell the old certificate from
    // the new one.
    ASSERT_NE(before, renewed);
    // s_client prints the server's certificate as PEM among its other output, and x509 picks it
    // out of that text. With empty input s_client ends by itself after the handshake.
    const auto served_serial = [&] {
        const ProcessResult r = run_openssl({"s_client", "-connect", "127.0.0.1:" + std::to_string(tls_port()),
                                             "-servername", "a.test"});
        return run_openssl({"x509", "-noout", "-serial"}, r.out).out;
    };
    // The file on disk is already the new one, yet the old one is served: a changed file takes
    // effect with the reload and not with the next handshake.
    EXPECT_EQ(served_serial(), before);
    ::kill(server.pid(), SIGHUP);
    ASSERT_TRUE(server.wait_for_log("Reloaded the configuration")) << server.log();
    EXPECT_EQ(served_serial(), renewed);

    // A key that no longer matches: the reload fails and the renewed one stays.
    dir.write("pki/a.test.key", dir.read("pki/b.test.key"));
    ::kill(server.pid(), SIGHUP);
    // The key now in place is b.test's RSA key beside a.test's ECDSA certificate. The wait is for
    // a text of its own, since "Reloaded the configuration" is already in the log from the first
    // SIGHUP.
    EXPECT_TRUE(server.wait_for_log("Reload failed: The key " + ca.key_path("a.test") + " does not match"))
        << server.log();
    EXPECT_EQ(served_serial(), renewed);
    EXPECT_EQ(parse_response(request("a.test", "a.test").bytes).body, "a\n");
}

RunOptions client_options() {
    RunOptions options;
    options.timeout = kClientTimeout;
    return options;
}

// One HTTPSConnection for 100 requests: each response closes the
// connection, so the client makes a new one, with a new handshake.
TEST_F(Tls, PythonHttpsClientMakesAHundredRequests) {
    REQUIRE_CA(ca);
    const auto python = find_program("python3");
    if (!python) GTEST_SKIP() << "python3 is not installed";
    start();
    // connect() is replaced so that the socket goes to loopback while a.test stays the name for
    // SNI and for the certificate check, with no name lookup. A failure is noted once, the first
    // one, and the loop goes on with a fresh connection.
    const std::string script = R"(
import http.client, socket, ssl, sys
port, cafile = int(sys.argv[1]), sys.argv[2]
class Conn(http.client.HTTPSConnection):
    def connect(self):
        sock = socket.create_connection(("127.0.0.1", port), self.timeout)
        self.sock = self._context.wrap_socket(sock, server_hostname="a.test")
conn = Conn("a.test", port, context=ssl.create_default_context(cafile=cafile), timeout=10)
ok, failure = 0, ""
for i in range(100):
    try:
        conn.request("GET", "/name.txt")
        r = conn.getresponse()
        ok += r.status == 200 and r.read() == b"a\n"
    except Exception as e:
        failure = failure or f"request {i}: {type(e).__name__}: {e}"
        conn.close()
print(ok, failure)
)";
    const ProcessResult r =
        run_process(*python, {*python, "-c", script, std::to_string(tls_port()), ca.ca_path()}, client_options());
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // print() puts a space between its arguments, so an empty `failure` leaves "100 " before the
    // newline. An error would show its text there.
    EXPECT_EQ(r.out, "100 \n");
}

// With KeepAlive on, the same 100 requests travel over one TLS connection:
// one handshake, one connection process.
TEST_F(Tls, PythonHttpsClientKeepsOneConnectionForAHundredRequestsWithKeepAlive) {
    REQUIRE_CA(ca);
    const auto python = find_program("python3");
    if (!python) GTEST_SKIP() << "python3 is not installed";
    start("KeepAlive on\n");
    // As in the script above, but connect() counts its calls, which shows whether the client had
    // to open a second connection, and `last` keeps the Connection header of the latest response.
    const std::string script = R"(
import http.client, socket, ssl, sys
port, cafile = int(sys.argv[1]), sys.argv[2]
connects = 0
class Conn(http.client.HTTPSConnection):
    def connect(self):
        global connects
        connects += 1
        sock = socket.create_connection(("127.0.0.1", port), self.timeout)
        self.sock = self._context.wrap_socket(sock, server_hostname="a.test")
conn = Conn("a.test", port, context=ssl.create_default_context(cafile=cafile), timeout=10)
ok, failure, last = 0, "", ""
for i in range(100):
    try:
        conn.request("GET", "/name.txt")
        r = conn.getresponse()
        ok += r.status == 200 and r.read() == b"a\n"
        last = r.getheader("Connection")
    except Exception as e:
        failure = failure or f"request {i}: {type(e).__name__}: {e}"
        conn.close()
print(ok, connects, last, failure)
)";
    const ProcessResult r =
        run_process(*python, {*python, "-c", script, std::to_string(tls_port()), ca.ca_path()}, client_options());
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // The 100th is the last that MaxKeepAliveRequests allows: it says close.
    EXPECT_EQ(r.out, "100 1 close \n");
}

// Requests that arrive together, one TLS record each, on a kept connection:
// the records that OpenSSL has read ahead with the first one wait in its
// buffer, not in the socket, and are answered in order, not left until the
// keep-alive time-out closes the connection.
TEST_F(Tls, PipelinedRequestsInSeparateRecordsAreAllAnswered) {
    REQUIRE_CA(ca);
    start("KeepAlive on\n");
    const std::string keep = "GET /name.txt HTTP/1.1\r\nHost: a.test\r\n\r\n";
    const std::string last = "GET /name.txt HTTP/1.1\r\nHost: a.test\r\nConnection: close\r\n\r\n";
    TlsOptions options;
    options.sni = "a.test";
    // `keep` is 40 bytes and `last` 59, so the 139 bytes leave as records of 40, 40, 40 and 19.
    // The first two requests have a record each and the third runs over into a fourth.
    options.record_bytes = keep.size();
    const TlsReply reply = tls_round_trip(tls_port(), ca, keep + keep + last, options);
    ASSERT_TRUE(reply.handshake) << reply.error;
    EXPECT_TRUE(reply.close_notify) << reply.error;
    std::string_view rest = reply.bytes;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // The body is looked for from the blank line on, and end + 2 takes in its "a\n". When
        // there is no blank line the inner find gives npos, the outer one then does too, and the
        // ASSERT stops the loop.
        const std::size_t end = rest.find("a\n", rest.find("\r\n\r\n"));
        ASSERT_NE(end, std::string_view::npos) << reply.bytes;
        const Response r = parse_response(rest.substr(0, end + 2));
        EXPECT_EQ(r.status(), 200) << r.status_line;
        if (i == 2) {
            EXPECT_EQ(r.header("Connection"), "close");
        }
        rest.remove_prefix(end + 2);
    }
    // Anything left over would be a fourth answer or stray bytes between the answers.
    EXPECT_EQ(rest, "");
}

TEST_F(Tls, NodeHttpsKeepAliveAgentMakesAHundredRequests) {
    REQUIRE_CA(ca);
    const auto node = find_program("node");
    if (!node) GTEST_SKIP() << "node is not installed";
    // KeepAlive is not turned on, though the agent would like to keep its connections. The client
    // has to notice that the server closes and connect anew without losing a request.
    start();
    // With -e there is no script path in process.argv, so the arguments begin at index 1. Both the
    // end of a response and an error call done(), and a time-out becomes an error through
    // destroy(), so one bad request cannot hang the loop.
    const std::string script = R"(
const https = require("https"), fs = require("fs");
const [port, cafile] = process.argv.slice(1);
const agent = new https.Agent({keepAlive: true, ca: fs.readFileSync(cafile), servername: "a.test"});
let ok = 0, failure = "";
const one = () => new Promise(done => {
  const req = https.get({host: "127.0.0.1", port, path: "/name.txt", agent, servername: "a.test",
                         headers: {Host: "a.test"}, timeout: 10000}, res => {
    let body = "";
    res.setEncoding("utf8");
    res.on("data", d => body += d);
    res.on("end", () => { if (res.statusCode === 200 && body === "a\n") ok++; done(); });
  });
  req.on("timeout", () => req.destroy(new Error("timed out")));
  req.on("error", e => { failure = failure || e.code + " " + e.message; done(); });
});
(async () => {
  for (let i = 0; i < 100; i++) await one();
  console.log(ok, failure);
  agent.destroy();
})();
)";
    const ProcessResult r =
        run_process(*node, {*node, "-e", script, std::to_string(tls_port()), ca.ca_path()}, client_options());
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "100 \n");
}

TEST_F(Tls, WgetResumesADownload) {
    REQUIRE_CA(ca);
    const auto wget = find_program("wget");
    if (!wget) GTEST_SKIP() << "wget is not installed (Debian package wget)";
    std::string big;
    // Running numbers instead of one repeated byte, so that a piece that is missing, doubled or
    // shifted changes the content. The size is at least 3 MiB and 77 bytes, not a round number of
    // blocks.
    for (long long i = 0; big.size() < 3 * 1024 * 1024 + 77; ++i) big += std::to_string(i * 7919) + (i % 13 == 0 ? "\n" : ",");
    dir.write("www/big.bin", big);
    // The first third stands in as the interrupted download. It has the same name as the file in
    // the URL, and wget runs in this directory, so -c finds it and asks for the rest.
    dir.write("dl/big.bin", big.substr(0, big.size() / 3));
    start();
    RunOptions options = client_options();
    options.cwd = dir / "dl";
    // wget cannot be told to resolve a test name: it is sent to the address,
    // without SNI, so the top level's certificate answers (its name is
    // checked by the other tests).
    const ProcessResult r = run_process(
        *wget,
        {*wget, "--no-config", "--no-proxy", "-c", "-S", "-nv", "-T", "10", "-t", "1", "--no-check-certificate",
         "https://127.0.0.1:" + std::to_string(tls_port()) + "/big.bin"},
        options);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // -S prints the response head on standard error. A 206 shows that wget continued the file; a
    // 200 would mean that it was fetched from the start.
    EXPECT_THAT(r.err, HasSubstr("HTTP/1.1 206 Partial Content"));
    // Compared inside EXPECT_TRUE so that a difference does not print megabytes into the log.
    EXPECT_TRUE(dir.read("dl/big.bin") == big) << "the resumed file differs from the served one";
}

// With the kernel's TLS module the server sends files by sendfile and the
// kernel encrypts them: a range, then the whole file, then a small answer
// written by OpenSSL, on one kept connection, arrive byte for byte.
TEST_F(Tls, FilesSentThroughKernelTlsArriveExact) {
    REQUIRE_CA(ca);
    const std::string missing = kernel_tls_missing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    std::string big;
    for (long long i = 0; big.size() < 8 * 1024 * 1024 + 333; ++i) big += std::to_string(i * 104729) + (i % 17 == 0 ? "\n" : ";");
    dir.write("a/big.bin", big);
    start("KeepAlive on\n");
    // The bytes would be the same if OpenSSL had encrypted them, so the content cannot tell which
    // way they went. The counter is read before the connection and must have grown after it.
    const long before = kernel_tls_counter("TlsTxSw");
    const std::string host = "Host: a.test\r\n";
    TlsOptions options;
    options.sni = "a.test";
    options.timeout = 30s;
    const TlsReply reply = tls_round_trip(tls_port(), ca,
                                          "GET /big.bin HTTP/1.1\r\n" + host + "Range: bytes=1000001-5000000\r\n\r\n" +
                                              "GET /big.bin HTTP/1.1\r\n" + host + "\r\n" +
                                              "GET /name.txt HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
                                          options);
    ASSERT_TRUE(reply.handshake) << reply.error;
    EXPECT_TRUE(reply.close_notify) << reply.error;
    struct Expected {
        int status;
        std::string body;
    };
    // The range includes both ends: 5000000 - 1000001 + 1 = 4000000 bytes.
    const Expected expected[] = {{206, big.substr(1000001, 4000000)}, {200, big}, {200, "a\n"}};
    std::string_view rest = reply.bytes;
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.status);
        const std::size_t head_end = rest.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string_view::npos);
        // Only the head is parsed. The body is cut out by length, as nothing in it marks where it
        // ends and the next response begins.
        const Response head = parse_response(rest.substr(0, head_end + 4));
        EXPECT_EQ(head.status(), e.status) << head.status_line;
        // ASSERT and not EXPECT here and on the next line: the start of the next response is
        // reckoned from this length, and remove_prefix() past the end of the view is undefined.
        ASSERT_EQ(head.header("Content-Length"), std::to_string(e.body.size()));
        ASSERT_GE(rest.size(), head_end + 4 + e.body.size());
        EXPECT_TRUE(rest.substr(head_end + 4, e.body.size()) == e.body) << "the body differs from the file";
        rest.remove_prefix(head_end + 4 + e.body.size());
    }
    EXPECT_EQ(rest, "");
    EXPECT_GT(kernel_tls_counter("TlsTxSw"), before) << "no connection was handed to the kernel's TLS";
}

// Does not use the Tls fixture, since that one is built around a configuration that works and here
// the server is meant to refuse.
TEST(TlsStart, RefusalsNameTheFileAndTheLine) {
    TempDir dir;
    TestCa ca(dir);
    REQUIRE_CA(ca);
    ASSERT_TRUE(ca.leaf("a.test")) << ca.why();
    ASSERT_TRUE(ca.leaf("b.test", KeyKind::rsa)) << ca.why();
    const std::string conf = dir / "dorv.conf";
    struct Case {
        std::string config;
        std::string reason;
    };
    // The / binds before the +, so dir / "..." joins the path first and the text after the file
    // name simply rides along in its operand. The line numbers count from 1 in each small config:
    // the key of the second case is on its third line.
    const Case cases[] = {
        {"ListenTLS 1\nTLSCertificate " + dir / "pki/none.crt\n",
         conf + ": Could not open the certificate " + dir / "pki/none.crt at line 2: No such file or directory"},
        {"ListenTLS 1\nTLSCertificate " + ca.cert_path("a.test") + "\nTLSCertificateKey " + ca.key_path("b.test") + "\n",
         conf + ": The key " + ca.key_path("b.test") + " does not match the certificate " + ca.cert_path("a.test") +
             " at line 3"},
        {"Listen 1\nListenTLS 2\n", conf + ": No certificate for ListenTLS at line 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        dir.write("dorv.conf", c.config);
        // A start must print exactly these two lines and nothing else, while the check with -t
        // need only contain the reason.
        const ProcessResult start = run_dorv({"-C", conf});
        EXPECT_EQ(start.exit_status, 1);
        EXPECT_EQ(start.err, "Could not read the config\n" + c.reason + "\n");
        const ProcessResult check = run_dorv({"-t", "-C", conf});
        EXPECT_EQ(check.exit_status, 1);
        EXPECT_THAT(check.err, HasSubstr(c.reason));
    }
    // A good pair passes the check, and a key that others can read is
    // warned of.
    ::chmod(ca.key_path("a.test").c_str(), 0644);
    dir.write("dorv.conf", "ListenTLS 1\n" + ca.lines("a.test"));
    const ProcessResult check = run_dorv({"-t", "-C", conf});
    EXPECT_EQ(check.exit_status, 0) << check.err;
    EXPECT_THAT(check.err + check.out, HasSubstr("Warning: the key " + ca.key_path("a.test") + " at line 3 can be read by others"));
}

}  // namespace
}  // namespace dorv::e2e
