// Persistent connections: several requests on one connection and one
// process, in order and byte for byte; the requests that end a connection
// (bodies, ambiguous framing, the last allowed one, another host after a
// change of root); the idle time; and the same clients with KeepAlive off,
// one process per request as before.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../package/pkg_support.h"
#include "dorv_expect.h"
#include "dorv_harness.h"
#include "listen_support.h"

namespace dorv::e2e {
namespace {

using namespace std::chrono_literals;
using pkg::find_program;
using ::testing::HasSubstr;
using ::testing::Not;

// A whole run of an outside client program gets sixty seconds, because one run makes up to 2000
// requests, with KeepAlive off on a new connection and process each time. Reads on single sockets
// carry their own, much shorter limits.
constexpr milliseconds kClientTimeout{60000};
// The two bodies differ in text and in length (22 and 5 bytes), so an answer that is swapped, or
// cut at the wrong Content-Length, shows up in a comparison.
constexpr std::string_view kAlpha = "alpha, the first file\n";
constexpr std::string_view kBeta = "beta\n";

RunOptions client_options() {
    RunOptions options;
    options.timeout = kClientTimeout;
    return options;
}

// The Connection lines of a kept response, as they replace "Connection:
// close" in the expected bytes.
std::string kept(std::string_view response, int timeout, int remaining) {
    std::string out(response);
    const std::string close = "Connection: close\r\n";
    const auto at = out.find(close);
    // Bytes without a close line come back unchanged, so the caller's comparison with a kept
    // response then fails instead of passing by accident.
    if (at == std::string::npos) return out;
    std::string lines = "Connection: keep-alive\r\nKeep-Alive: timeout=" + std::to_string(timeout);
    // A remaining of zero or less leaves max out. With timeout 5 and remaining 99 the second line
    // reads "Keep-Alive: timeout=5, max=99".
    if (remaining > 0) lines += ", max=" + std::to_string(remaining);
    out.replace(at, close.size(), lines + "\r\n");
    return out;
}

// The bytes without the Date line of every response in them: the harness
// checks and takes out only the first one.
std::string undated(std::string bytes) {
    // The match starts at the line end before Date and the erase stops before Date's own line end,
    // so the neighbouring lines stay separated by one CRLF. The next search starts at the same
    // place because the following text has moved there.
    for (std::size_t at = bytes.find("\r\nDate: "); at != std::string::npos; at = bytes.find("\r\nDate: ", at)) {
        const std::size_t eol = bytes.find("\r\n", at + 2);
        // A Date line cut off before its line end is left in, so truncated bytes still differ from
        // the expected ones.
        if (eol == std::string::npos) break;
        bytes.erase(at, eol - at);
    }
    return bytes;
}

// Reads one response from sock: its head and as many body bytes as its
// Content-Length says (none for the answer to HEAD), at most timeout,
// without its Date line unless `dated`. Whatever arrives beyond it stays in
// `rest`.
class Reader {
public:
    explicit Reader(const Fd& sock) : sock(sock) {}
    // The socket is borrowed: the Fd must outlive the Reader and stay at its address. A vector of
    // Fds may move them when it grows, so the loops that fill one make a new Reader for each
    // connection.
    const Fd& sock;
    // Bytes received but not yet returned. It is public because tests put it in front of a later
    // read_until_close to prove that nothing, or exactly one last answer, followed. Looking at the
    // socket alone would miss what recv had already taken.
    std::string rest;

    // Returns nullopt when time runs out, the peer closes or a socket call fails; a partial
    // response then stays in rest. Pass head_only for an answer to HEAD, otherwise its
    // Content-Length makes this wait for a body that does not come.
    std::optional<std::string> next(bool head_only = false, milliseconds timeout = 5000ms, bool dated = false) {
        // One deadline covers the whole response, so bytes that trickle in do not extend the wait.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            // The buffer is looked at before the clock and the socket. With pipelined answers one
            // recv may bring several, and the later ones must be returned without waiting for more
            // input.
            const auto end = rest.find("\r\n\r\n");
            if (end != std::string::npos) {
                const Response r = parse_response(rest.substr(0, end + 4));
                std::size_t length = 0;
                // A response without Content-Length counts as having no body, so a test that cares
                // about the header must check for it itself.
                if (!head_only && r.header("Content-Length")) length = std::stoul(*r.header("Content-Length"));
                if (rest.size() >= end + 4 + length) {
                    std::string one = rest.substr(0, end + 4 + length);
                    // The size is that of the raw bytes, taken before undated shortens them. Doing
                    // it the other way round would leave the end of this response in front of the
                    // next one.
                    rest.erase(0, one.size());
                    return dated ? one : undated(std::move(one));
                }
            }
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{sock.get(), POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char buf[4096];
            const ssize_t n = recv(sock.get(), buf, sizeof buf, 0);
            if (n <= 0) return std::nullopt;
            rest.append(buf, static_cast<std::size_t>(n));
        }
    }
};

// The pids that mod_req_pid logged, one per request, in order.
std::vector<std::string> pids_in(const std::string& log) {
    // The order is that of the log, and the log must be complete when it is read; served_by waits
    // for the connection processes for that reason.
    std::vector<std::string> pids;
    static const std::regex line("pid ([0-9]+) path ");
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) pids.push_back((*it)[1]);
    return pids;
}

// Applied to the pids of a log, this tells how many processes served the requests: with one
// process per connection, 1 means that a single connection carried them all.
std::size_t distinct(const std::vector<std::string>& values) {
    return std::set<std::string>(values.begin(), values.end()).size();
}

// Fixture with two small files and a server that is not yet running. A test first writes the extra
// files it needs and then calls start, or server.start with a whole configuration of its own.
// Tests that compare both modes stop the server at the end of each turn and start it again.
class KeepAlive : public ::testing::Test {
protected:
    void SetUp() override {
        dir.write("www/a.txt", kAlpha);
        dir.write("www/b.txt", kBeta);
    }
    // The extra lines go after the common ones. An empty string leaves the KeepAlive directive
    // out, and that is how the tests get the mode with KeepAlive off. The module loaded here
    // writes the pid lines that served_by needs.
    void start(std::string_view extra = "KeepAlive on\n") {
        ASSERT_TRUE(server.start(site_config("MIMEType .txt text/plain\nLoadModule ${MODULES}/mod_req_pid.so\n" +
                                             std::string(extra))));
    }
    std::string port() const { return std::to_string(server.port()); }
    std::string url(std::string_view path) const { return "http://127.0.0.1:" + port() + std::string(path); }
    std::string host_line() const { return "Host: 127.0.0.1:" + port() + "\r\n"; }
    // Whatever is passed as extra must be complete header lines with their CRLF, since the blank
    // line that ends the head follows directly.
    std::string get(std::string_view path, std::string_view extra = "") const {
        return "GET " + std::string(path) + " HTTP/1.1\r\n" + host_line() + std::string(extra) + "\r\n";
    }
    // The pids of the requests served, once every connection process has ended.
    std::vector<std::string> served_by() const {
        // A connection still open keeps its process alive, so the client must have closed, or been
        // told to close, before this is called. Otherwise the wait ends in a failure after five
        // seconds.
        EXPECT_TRUE(server.wait_connections_done(5000ms));
        return pids_in(server.log());
    }
    // The expected bytes of one file, with "Connection: close" as the answer carries it when the
    // connection ends. Wrap the result in kept for an answer that keeps the connection open.
    std::string file(std::string_view rel, std::string_view body, bool head_only = false) const {
        return file_response("text/plain", body, dir.mtime(std::string("www/") + std::string(rel)), kSignature,
                             head_only);
    }

    // The directory is declared before the server because members are destroyed in reverse order:
    // the server goes first, while its files and log still exist.
    TempDir dir;
    DorvServer server{dir};
};

// ---- Clients

TEST_F(KeepAlive, CurlWithSeveralUrlsUsesOneConnection) {
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "KeepAlive on" : "KeepAlive off");
        start(on ? "KeepAlive on\n" : "");
        auto r = curl({"-w", "[%{num_connects}]", url("/a.txt"), url("/b.txt"), url("/a.txt")});
        ASSERT_EQ(r.exit_status, 0) << r.err;
        const std::string a(kAlpha), b(kBeta);
        // For each transfer curl prints how many new connections it made. Reuse gives 1, 0, 0;
        // with KeepAlive off each of the three URLs gives 1.
        EXPECT_EQ(r.out, on ? a + "[1]" + b + "[0]" + a + "[0]" : a + "[1]" + b + "[1]" + a + "[1]");
        EXPECT_EQ(distinct(served_by()), on ? 1u : 3u);
        server.stop();
    }
}

// The script alternates between the two files and compares each body, so an answer that belongs to
// the request before it is not counted. After an exception it closes and goes on, keeping the
// first failure for the output.
TEST_F(KeepAlive, PythonHttpClientHundredRequestsOnOneProcess) {
    const auto python = find_program("python3");
    if (!python) GTEST_SKIP() << "python3 is not installed";
    const std::string script = R"(
import http.client, sys
conn = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=10)
ok, failure = 0, ""
for i in range(100):
    try:
        path = "/a.txt" if i % 2 == 0 else "/b.txt"
        conn.request("GET", path)
        r = conn.getresponse()
        body = r.read()
        if r.status == 200 and body == (sys.argv[2] if i % 2 == 0 else sys.argv[3]).encode():
            ok += 1
    except Exception as e:
        failure = failure or f"request {i}: {type(e).__name__}: {e}"
        conn.close()
print(ok, failure)
)";
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "KeepAlive on" : "KeepAlive off");
        start(on ? "KeepAlive on\nMaxKeepAliveRequests 0\n" : "");
        auto r = run_process(*python, {*python, "-c", script, port(), std::string(kAlpha), std::string(kBeta)},
                             client_options());
        ASSERT_EQ(r.exit_status, 0) << r.err;
        // Python prints a space between the count and the empty failure text, hence the blank
        // before the line end.
        EXPECT_EQ(r.out, "100 \n");
        const auto pids = served_by();
        EXPECT_EQ(pids.size(), 100u);
        EXPECT_EQ(distinct(pids), on ? 1u : 100u);
        server.stop();
    }
}

// Three requests run side by side in each of 100 rounds, which makes 300. The agent keeps its
// sockets between rounds, so this also covers a client that picks up a connection after it has
// been idle for a moment.
TEST_F(KeepAlive, NodeKeepAliveAgentGetsEveryResponse) {
    const auto node = find_program("node");
    if (!node) GTEST_SKIP() << "node is not installed";
    const std::string script = R"(
const http = require("http");
const [port, expected] = process.argv.slice(1);
const agent = new http.Agent({keepAlive: true, maxSockets: 4});
let ok = 0, failure = "";
const one = () => new Promise(done => {
  const req = http.get({host: "127.0.0.1", port, path: "/a.txt", agent, timeout: 10000}, res => {
    let body = "";
    res.setEncoding("utf8");
    res.on("data", d => body += d);
    res.on("end", () => { if (res.statusCode === 200 && body === expected) ok++; done(); });
  });
  req.on("timeout", () => req.destroy(new Error("timed out")));
  req.on("error", e => { failure = failure || e.code + " " + e.message; done(); });
});
(async () => {
  for (let i = 0; i < 100; i++) await Promise.all([one(), one(), one()]);
  agent.destroy();
  console.log(ok, failure);
})();
)";
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "KeepAlive on" : "KeepAlive off");
        start(on ? "KeepAlive on\n" : "");
        auto r = run_process(*node, {*node, "-e", script, port(), std::string(kAlpha)}, client_options());
        ASSERT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.out, "300 \n");
        const auto pids = served_by();
        EXPECT_EQ(pids.size(), 300u);
        // At up to 100 requests per connection, 300 requests need at least 3 processes. The bound
        // of 12 leaves room for sockets that the agent opens anew, while still being far from one
        // per request.
        if (on) {
            EXPECT_LE(distinct(pids), 12u);  // a few sockets, each up to 100 requests
        } else {
            EXPECT_EQ(distinct(pids), 300u);
        }
        server.stop();
    }
}

TEST_F(KeepAlive, ApacheBenchWithHttp10KeepAliveHasNoFailure) {
    const auto ab = find_program("ab");
    if (!ab) GTEST_SKIP() << "ab (apache2-utils) is not installed";
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "KeepAlive on" : "KeepAlive off");
        // The limit has to be lifted here: at 100 requests per connection, 500 requests would need
        // at least 5 connections, and the check below expects exactly the 4 that ab runs at once.
        start(on ? "KeepAlive on\nMaxKeepAliveRequests 0\n" : "");
        auto r = run_process(*ab, {*ab, "-k", "-q", "-n", "500", "-c", "4", url("/a.txt")}, client_options());
        ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr("Complete requests:      500"));
        EXPECT_THAT(r.out, HasSubstr("Failed requests:        0"));
        EXPECT_THAT(r.out, HasSubstr(on ? "Keep-Alive requests:    500" : "Keep-Alive requests:    0"));
        EXPECT_THAT(r.out, Not(HasSubstr("Non-2xx")));
        const auto pids = served_by();
        EXPECT_EQ(pids.size(), 500u);
        EXPECT_EQ(distinct(pids), on ? 4u : 500u);
        server.stop();
    }
}

// ---- On the wire

TEST_F(KeepAlive, PipelinedRequestsAreAnsweredInOrderByteForByte) {
    start();
    Fd sock = connect_loopback(server.port());
    ASSERT_TRUE(sock);
    // All four requests leave in one piece, so the server has to find each head's end itself and
    // keep the bytes behind it for the next turn. The last one cannot be parsed and ends the
    // connection.
    ASSERT_TRUE(send_all(sock, get("/a.txt") + "HEAD /a.txt HTTP/1.1\r\n" + host_line() + "\r\n" + get("/b.txt") +
                                   "GARBAGE / HTTP/9\r\n\r\n"));
    shutdown_write(sock);  // the drain after the 400 then ends at once
    const RawReply reply = read_until_close(sock, 10000ms);
    EXPECT_TRUE(reply.closed);
    EXPECT_FALSE(reply.reset);
    // The default configuration shows here: 5 seconds of idle time and 100 requests, so the
    // answers count down 99, 98, 97. HEAD uses up a request like GET does. The 400 keeps its close
    // line and names the machine, as no Host was read from it.
    EXPECT_EQ(undated(reply.bytes), kept(file("a.txt", kAlpha), 5, 99) + kept(file("a.txt", kAlpha, true), 5, 98) +
                               kept(file("b.txt", kBeta), 5, 97) +
                               error_response(400, machine_hostname(), server.port()));
    // One access line per request, in the order they were served.
    const auto lines = access_texts(server.log());
    // Three lines for four requests: the one that could not be parsed leaves no access line.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(access_request_part(lines[0]), HasSubstr("\"GET /a.txt HTTP/1.1\""));
    EXPECT_THAT(access_request_part(lines[1]), HasSubstr("\"HEAD /a.txt HTTP/1.1\""));
    EXPECT_THAT(access_request_part(lines[2]), HasSubstr("\"GET /b.txt HTTP/1.1\""));
    EXPECT_EQ(distinct(served_by()), 1u);
}

TEST_F(KeepAlive, WhatTheRequestAsksDecides) {
    start();
    // The kept field says whether a second request on the same socket must be answered; connection
    // is the exact header value expected in the first answer.
    struct Case {
        const char* name;
        std::string request;
        bool kept;
        const char* connection;
    };
    // HTTP/1.1 keeps the connection unless close is named, and close wins when both words are
    // given. HTTP/1.0 ends it unless keep-alive is asked for, in whatever case it is written.
    const std::string host = host_line();
    const Case cases[] = {
        {"1.1", "GET /a.txt HTTP/1.1\r\n" + host + "\r\n", true, "keep-alive"},
        {"1.1 close", "GET /a.txt HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", false, "close"},
        {"1.1 both", "GET /a.txt HTTP/1.1\r\n" + host + "Connection: keep-alive, close\r\n\r\n", false, "close"},
        {"1.0", "GET /a.txt HTTP/1.0\r\n\r\n", false, "close"},
        {"1.0 keep-alive", "GET /a.txt HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true, "keep-alive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fd sock = connect_loopback(server.port());
        ASSERT_TRUE(send_all(sock, c.request));
        Reader reader(sock);
        const auto first = reader.next();
        ASSERT_TRUE(first);
        EXPECT_EQ(parse_response(*first).header("Connection"), c.connection);
        EXPECT_EQ(parse_response(*first).body, kAlpha);
        if (c.kept) {
            // The second request goes out after the first answer has arrived and asks for close
            // itself, so the read below ends at once instead of waiting for the idle time.
            ASSERT_TRUE(send_all(sock, get("/b.txt", "Connection: close\r\n")));
            const auto second = reader.next();
            ASSERT_TRUE(second);
            EXPECT_EQ(*second, file("b.txt", kBeta));
        }
        const RawReply rest = read_until_close(sock, 5000ms);
        EXPECT_TRUE(rest.closed);
        EXPECT_EQ(undated(reader.rest + rest.bytes), "");
    }
}

TEST_F(KeepAlive, AResponseWithoutABodyTellsItsLength) {
    dir.mkdir("www/dir");
    dir.write("www/empty.txt", "");
    start();
    Fd sock = connect_loopback(server.port());
    // The redirect and the empty file come first on purpose: if either gave a wrong length, the
    // answers behind it would be read from the wrong place.
    ASSERT_TRUE(send_all(sock, get("/dir") + get("/empty.txt") + get("/a.txt", "Connection: close\r\n")));
    Reader reader(sock);
    const auto redirect = reader.next();
    ASSERT_TRUE(redirect);
    EXPECT_EQ(parse_response(*redirect).status(), 301);
    // This has to be checked by name, because Reader takes a missing Content-Length as zero too.
    // On a kept connection a real client could not tell where the answer ends without it.
    EXPECT_EQ(parse_response(*redirect).header("Content-Length"), "0");
    const auto empty = reader.next();
    ASSERT_TRUE(empty);
    EXPECT_EQ(parse_response(*empty).status(), 200);
    EXPECT_EQ(parse_response(*empty).header("Content-Length"), "0");
    const auto last = reader.next();
    ASSERT_TRUE(last);
    EXPECT_EQ(parse_response(*last).body, kAlpha);
}

TEST_F(KeepAlive, ARequestWithABodyIsAnsweredAndTheConnectionEnds) {
    start();
    const RawReply reply = round_trip(server.port(), "POST /a.txt HTTP/1.1\r\n" + host_line() +
                                                         "Content-Length: 5\r\n\r\nhello" + get("/b.txt"));
    EXPECT_TRUE(reply.closed);
    const Response r = parse_response(reply.bytes);
    EXPECT_EQ(r.status(), 405);
    EXPECT_EQ(r.header("Connection"), "close");
    // One status line in the whole reply proves that neither the five body bytes nor the GET
    // behind them was taken for a request.
    EXPECT_EQ(count_of(reply.bytes, "HTTP/1.1 "), 1u);
}

TEST_F(KeepAlive, AmbiguousFramingGets400AndTheRequestBehindIsNeverServed) {
    start();
    // Depending on which header is believed, the body ends in a different place. Read as chunked,
    // "0" and a blank line end it and this GET would be the next request; read with a length of 3,
    // the body is "0" and its CRLF; a length of 40 would swallow part of the GET.
    const std::string smuggled = get("/b.txt");
    for (const std::string framing :
         {"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", "Content-Length: 3\r\nContent-Length: 40\r\n",
          "Content-Length: -1\r\n", "Transfer-Encoding: chunked\r\nContent-Length: 0\r\n"}) {
        SCOPED_TRACE(framing);
        const RawReply reply =
            round_trip(server.port(), "GET /a.txt HTTP/1.1\r\n" + host_line() + framing + "\r\n0\r\n\r\n" + smuggled);
        EXPECT_TRUE(reply.closed);
        // The request is not served at all: its page names no host of its own.
        EXPECT_EQ(reply.bytes, error_response(400, machine_hostname(), server.port()));
    }
    // The reply alone shows what the client got; the log shows that the server did not act on the
    // second request either.
    EXPECT_THAT(server.log(), Not(HasSubstr("GET /b.txt")));
}

TEST_F(KeepAlive, TheLastAllowedRequestSaysClose) {
    start("KeepAlive on\nMaxKeepAliveRequests 3\nKeepAliveTimeout 7\n");
    Fd sock = connect_loopback(server.port());
    Reader reader(sock);
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(send_all(sock, get("/a.txt")));
        const auto r = reader.next();
        ASSERT_TRUE(r);
        // With a limit of 3 the answers say max=2, then max=1, and the third says close with no
        // Keep-Alive line.
        EXPECT_EQ(*r, i < 3 ? kept(file("a.txt", kAlpha), 7, 3 - i) : file("a.txt", kAlpha));
    }
    // The five seconds allowed are shorter than the idle time of 7 set above, so a close seen here
    // comes from the request limit and not from the idle timer.
    const RawReply rest = read_until_close(sock, 5000ms);
    EXPECT_TRUE(rest.closed);
    EXPECT_EQ(rest.bytes, "");
}

TEST_F(KeepAlive, AnIdleConnectionClosesAfterItsTimeWithNothingSent) {
    start("KeepAlive on\nKeepAliveTimeout 1\n");
    Fd sock = connect_loopback(server.port());
    ASSERT_TRUE(send_all(sock, get("/a.txt")));
    Reader reader(sock);
    ASSERT_TRUE(reader.next());
    const RawReply rest = read_until_close(sock, 5000ms);
    EXPECT_TRUE(rest.closed);
    EXPECT_FALSE(rest.reset);
    EXPECT_EQ(undated(reader.rest + rest.bytes), "");
    // The read starts after the answer has arrived, so the time may fall a little short of the
    // configured second. The upper bound stays well below the default of 5 seconds, which would
    // mean that the directive had no effect.
    EXPECT_GT(rest.seconds, 0.7);
    EXPECT_LT(rest.seconds, 2.5);
}

// ---- A process bound to its host

TEST_F(KeepAlive, AfterAChangeOfRootAnotherHostGets421AndTheSameHostIsServed) {
    if (::geteuid() != 0 || !has_capability(CAP_SYS_CHROOT))
        GTEST_SKIP() << "changing the root needs root with CAP_SYS_CHROOT";
    dir.write("jail/www/in.txt", "inside the jail\n");
    // The configuration is written out whole because its paths are seen from inside the new root:
    // /www is the jail/www directory made above. The pid module is not loaded, so the test counts
    // access lines instead of pids.
    ASSERT_TRUE(server.start("Listen ${PORT}\nMIMEType .txt text/plain\nKeepAlive on\n"
                             "DocumentRoot /www\nBeginDirectory /www\nAllow all\nEndDirectory\n"
                             "ChrootDirectory ${DIR}/jail\n"
                             "BeginVirtualHost other.test\nDocumentRoot /www\nEndVirtualHost\n"));
    Fd sock = connect_loopback(server.port());
    const std::string one = "GET /in.txt HTTP/1.1\r\nHost: a.test\r\n\r\n";
    // The second request for a.test shows that the bound process goes on serving its host. The
    // fourth names that same host again but stands behind the refused one, so it must get no
    // answer.
    ASSERT_TRUE(send_all(sock, one + one + "GET /in.txt HTTP/1.1\r\nHost: other.test\r\n\r\n" + one));
    Reader reader(sock);
    for (int i = 0; i < 2; ++i) {
        const auto r = reader.next();
        ASSERT_TRUE(r);
        EXPECT_EQ(parse_response(*r).body, "inside the jail\n");
        EXPECT_EQ(parse_response(*r).header("Connection"), "keep-alive");
    }
    const RawReply rest = read_until_close(sock, 5000ms);
    EXPECT_TRUE(rest.closed);
    // Part of the 421 may already sit in the reader's buffer, so both pieces are joined before the
    // comparison. The exact match also rules out a further answer behind it.
    EXPECT_EQ(undated(reader.rest + rest.bytes), error_response(421, "other.test", 80));
    // Its access line is written; the request behind it is not served.
    EXPECT_TRUE(server.wait_connections_done());
    EXPECT_EQ(access_texts(server.log()).size(), 3u);
}

TEST_F(KeepAlive, WithoutAChangeOfRootOrUserEveryHostIsServed) {
    start("KeepAlive on\nBeginVirtualHost other.test\nDocumentRoot ${DIR}/www\nEndVirtualHost\n");
    Fd sock = connect_loopback(server.port());
    ASSERT_TRUE(send_all(sock, get("/a.txt") + "GET /b.txt HTTP/1.1\r\nHost: other.test\r\n\r\n" +
                                   get("/a.txt", "Connection: close\r\n")));
    const RawReply reply = read_until_close(sock, 5000ms);
    // This is the counterpart of the test above: with no new root, the middle request for another
    // host is answered and the connection goes on to the third.
    EXPECT_EQ(count_of(reply.bytes, "HTTP/1.1 200 OK\r\n"), 3u);
}

// What a connection remembers from one answer to the next (the types and
// dates it has sent) is never another file's, another host's or another
// second's.
TEST_F(KeepAlive, EveryAnswerOnOneConnectionHasItsOwnTypeAndDates) {
    dir.write("www/c.html", "<p>c</p>\n");
    dir.write("www/d.none", "d\n");
    // Fixed times make Last-Modified predictable: 1000000000 is 01:46:40 GMT on 9 September 2001.
    // The two files without a set time have no expected date below.
    dir.set_mtime("www/a.txt", 1000000000);
    dir.set_mtime("www/b.txt", 1500000000);
    start("KeepAlive on\nMIMEType .html text/html\n"
          "BeginVirtualHost other.test\nDocumentRoot ${DIR}/www\nMIMEType .txt text/x-other\nEndVirtualHost\n");
    struct Case {
        const char* path;
        const char* host;
        const char* type;
        const char* last_modified;
    };
    // The cases hold plain pointers into this string, so it must stay alive and unchanged until
    // the loop is done.
    const std::string own = "127.0.0.1:" + port();
    // The order matters. The same file is asked for under two hosts in a row, the files and types
    // change in between, and a.txt then returns under the first host, so a remembered value used
    // for the wrong file or host shows up.
    const Case cases[] = {
        {"/a.txt", own.c_str(), "text/plain", "Sun, 09 Sep 2001 01:46:40 GMT"},
        {"/a.txt", "other.test", "text/x-other", "Sun, 09 Sep 2001 01:46:40 GMT"},
        {"/b.txt", own.c_str(), "text/plain", "Fri, 14 Jul 2017 02:40:00 GMT"},
        {"/c.html", "other.test", "text/html", nullptr},
        {"/d.none", own.c_str(), "application/octet-stream", nullptr},
        {"/a.txt", own.c_str(), "text/plain", "Sun, 09 Sep 2001 01:46:40 GMT"},
        {"/b.txt", "other.test", "text/x-other", "Fri, 14 Jul 2017 02:40:00 GMT"},
    };
    Fd sock = connect_loopback(server.port());
    ASSERT_TRUE(sock);
    Reader reader(sock);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + c.path);
        ASSERT_TRUE(send_all(sock, "GET " + std::string(c.path) + " HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n"));
        const auto answer = reader.next();
        ASSERT_TRUE(answer);
        const Response r = parse_response(*answer);
        EXPECT_EQ(r.status(), 200);
        EXPECT_EQ(r.header("Content-Type"), c.type);
        if (c.last_modified != nullptr) {
            EXPECT_EQ(r.header("Last-Modified"), c.last_modified);
        }
    }
    // A later second: the Date, the access line's time and the log line's
    // stamp are that second's.
    const auto dated = [&] {
        EXPECT_TRUE(send_all(sock, get("/a.txt")));
        // The last argument keeps the Date line, which Reader otherwise takes out. A missing
        // answer or header gives an empty string, and the check on first below catches that.
        const auto answer = reader.next(false, 5000ms, true);
        return answer ? parse_response(*answer).header("Date").value_or("") : "";
    };
    const std::string first = dated();
    // Slightly more than one second, so the two answers cannot fall within the same clock second.
    std::this_thread::sleep_for(1100ms);
    const std::string later = dated();
    EXPECT_NE(first, "");
    EXPECT_NE(first, later);
    // The last request did not ask for close, so the client has to end the connection before
    // served_by waits for its process.
    sock.reset();
    EXPECT_EQ(distinct(served_by()), 1u);
    std::vector<std::string> lines;
    for (const std::string& line : lines_of(server.log())) {
        if (line.find("\"GET /a.txt ") != std::string::npos) lines.push_back(line);
    }
    ASSERT_GE(lines.size(), 2u);
    // The cases above ask for a.txt three times and the two dated requests add two more, so the
    // last two lines belong to the dated ones.
    const std::string& before = lines[lines.size() - 2];
    const std::string& after = lines.back();
    // "[stamp]  - [access time] ...": both differ.
    EXPECT_NE(before.substr(0, before.find(']')), after.substr(0, after.find(']')));
    // The access time is compared apart from the stamp: if just one of them were renewed,
    // comparing whole lines would not tell.
    EXPECT_NE(before.substr(before.find(" - ["), 40), after.substr(after.find(" - ["), 40));
}

// ---- Caps: idle connections give way

// Opens count connections from source that have each had one answer and
// now sit idle, oldest first.
std::vector<Fd> idle_connections(int port, const char* source, int count, const std::string& request) {
    std::vector<Fd> idle;
    for (int i = 0; i < count; ++i) {
        idle.push_back(request_from(source, port, request));
        // A fresh Reader per turn is enough, as one request brings one answer. Reading it to the
        // end is what makes the connection idle; the request must therefore not ask for close.
        Reader reader(idle.back());
        EXPECT_TRUE(reader.next()) << "idle connection " << i;
        std::this_thread::sleep_for(10ms);  // each later idle than the one before
    }
    return idle;
}

// How many of the connections the server has closed (with no byte sent).
std::size_t closed_of(const std::vector<Fd>& socks) {
    std::size_t closed = 0;
    for (const Fd& sock : socks) {
        // A connection that is still open costs the full 150 ms. Nine of them take about 1.4
        // seconds, well within the default idle time of 5 seconds, after which they would close by
        // themselves and be counted wrongly.
        const RawReply r = read_until_close(sock, 150ms);
        EXPECT_EQ(r.bytes, "");
        closed += r.closed ? 1 : 0;
    }
    return closed;
}

TEST_F(KeepAlive, AtTheTotalCapTheLongestIdleConnectionGivesWay) {
    // All connections come from one address, so the limit per client is lifted to make the total
    // of 10 the one that is reached.
    start("KeepAlive on\nMaxConnections 10\nMaxConnectionsPerClient 0\n");
    std::vector<Fd> idle = idle_connections(server.port(), "127.0.0.1", 10, get("/a.txt"));
    const RawReply eleventh = round_trip(server.port(), get("/b.txt", "Connection: close\r\n"), 5000ms);
    EXPECT_EQ(parse_response(eleventh.bytes).status(), 200);
    EXPECT_EQ(parse_response(eleventh.bytes).body, kBeta);
    // The oldest one closed, and only that one.
    EXPECT_TRUE(read_until_close(idle.front(), 2000ms).closed);
    idle.erase(idle.begin());
    EXPECT_EQ(closed_of(idle), 0u);
}

TEST_F(KeepAlive, AtTheTotalCapBusyConnectionsStillGet503) {
    start("KeepAlive on\nMaxConnections 10\nMaxConnectionsPerClient 0\n");
    std::vector<Fd> busy;
    // These heads have begun but lack their end, so the connections are waiting in the middle of a
    // request and do not count as idle.
    for (int i = 0; i < 10; ++i) busy.push_back(request_from("127.0.0.1", server.port(), "GET /a.txt HTTP/1.1\r\n"));
    // Without this wait the eleventh connection might be accepted before the ten others have their
    // processes, and would then not meet the cap.
    ASSERT_TRUE(wait_until([&] { return server.connection_processes().size() >= 10; }, 5000ms));
    const RawReply eleventh = round_trip(server.port(), get("/b.txt"), 5000ms);
    EXPECT_EQ(eleventh.bytes, expected_503(server.port()));
    EXPECT_EQ(closed_of(busy), 0u);
}

TEST_F(KeepAlive, AtThePerClientCapTheClientsOwnIdleConnectionGivesWay) {
    start("KeepAlive on\nMaxConnectionsPerClient 4\n");
    // The other client's connections are opened first and have been idle longer. Closing the
    // longest idle one of all would hit them, so this order shows that the choice is made among
    // the client's own.
    std::vector<Fd> others = idle_connections(server.port(), "127.0.0.2", 3, get("/a.txt"));
    std::vector<Fd> own = idle_connections(server.port(), "127.0.0.1", 4, get("/a.txt"));
    const RawReply fifth = read_until_close(
        request_from("127.0.0.1", server.port(), get("/b.txt", "Connection: close\r\n")), 5000ms);
    EXPECT_EQ(parse_response(fifth.bytes).body, kBeta);
    EXPECT_TRUE(read_until_close(own.front(), 2000ms).closed);
    own.erase(own.begin());
    EXPECT_EQ(closed_of(own), 0u);
    EXPECT_EQ(closed_of(others), 0u);
}

// A kept connection that has begun its next head and stalls is a slow head
// like a first one: within HeadGrace the new connection at the cap gets
// 503, after it the stalled connection gives way.
TEST_F(KeepAlive, AKeptConnectionStalledInItsNextHeadGivesWayAfterTheGrace) {
    start("KeepAlive on\nMaxConnections 1\nMaxConnectionsPerClient 0\nHeadGrace 1\n");
    const Fd kept = request_from("127.0.0.1", server.port(), get("/a.txt"));
    Reader reader(kept);
    ASSERT_TRUE(reader.next());
    // The blank line that would end the head is left out, so the connection changes from idle to
    // being in a head, and the grace of one second begins.
    ASSERT_TRUE(send_all(kept, "GET /a.txt HTTP/1.1\r\nHost: x\r\n"));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(round_trip(server.port(), get("/b.txt", "Connection: close\r\n"), 5000ms).bytes,
              expected_503(server.port()));
    // Together with the 200 ms before, the stall now lasts at least 1.4 seconds, past the grace of
    // 1. The first attempt came after roughly 0.2 seconds, well inside it.
    std::this_thread::sleep_for(1200ms);
    const RawReply next = round_trip(server.port(), get("/b.txt", "Connection: close\r\n"), 5000ms);
    EXPECT_EQ(parse_response(next.bytes).body, kBeta) << next.bytes;
    const RawReply rest = read_until_close(kept, 2000ms);
    EXPECT_TRUE(rest.closed);
    EXPECT_EQ(rest.bytes, "");
}

// A client that never holds more connections than its cap is never shed,
// also in the moment between one connection's end and the next one's
// start.
TEST_F(KeepAlive, AClientWithinItsCapNeverGets503) {
    const auto ab = find_program("ab");
    if (!ab) GTEST_SKIP() << "ab (apache2-utils) is not installed";
    for (const bool on : {false, true}) {
        SCOPED_TRACE(on ? "KeepAlive on" : "KeepAlive off");
        // The cap equals ab's four parallel connections. With KeepAlive on, the default of 100
        // requests per connection still makes 2000 requests use at least 20 connections, so the
        // change from one to the next is tested in both modes.
        start(on ? "KeepAlive on\nMaxConnectionsPerClient 4\n" : "MaxConnectionsPerClient 4\n");
        std::vector<std::string> args = {*ab, "-q", "-n", "2000", "-c", "4"};
        if (on) args.push_back("-k");
        args.push_back(url("/a.txt"));
        auto r = run_process(*ab, args, client_options());
        ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr("Complete requests:      2000"));
        // ab prints this line when some answer had a status outside 200 to 299, so a single 503
        // would make it appear.
        EXPECT_THAT(r.out, Not(HasSubstr("Non-2xx")));
        EXPECT_THAT(r.out, HasSubstr("Failed requests:        0"));
        server.stop();
    }
}

// ---- Signals

TEST_F(KeepAlive, OnSigtermIdleConnectionsCloseAtOnceAndTheServerEnds) {
    start();
    std::vector<Fd> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(connect_loopback(server.port()));
        ASSERT_TRUE(send_all(idle.back(), get("/a.txt")));
        Reader reader(idle.back());
        ASSERT_TRUE(reader.next());
    }
    // The clock starts before the signal, and the bound of 1.5 seconds is far below the idle time
    // of 5, so connections that just ran out their time would fail the test.
    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
    for (const Fd& sock : idle) {
        const RawReply rest = read_until_close(sock, 3000ms);
        EXPECT_TRUE(rest.closed);
        EXPECT_EQ(rest.bytes, "");
    }
    EXPECT_TRUE(server.wait_connections_done(1000ms));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms);
}

// ---- Modules on the second request

TEST_F(KeepAlive, AliasAndDenyPathActTheSameOnEveryRequest) {
    dir.write("www/docs/c.txt", "gamma\n");
    dir.write("www/secret/s.txt", "hidden\n");
    start("KeepAlive on\nLoadModule ${MODULES}/../../modules/mod_alias.so ${MODULES}/../../modules/mod_denypath.so\n"
          "Alias /x /docs\nDenyPath /secret/*\n");
    Fd sock = connect_loopback(server.port());
    std::string requests;
    // Alias and refusal alternate twice on one connection: the second round passes only if the
    // first left nothing behind in the process that changes how a path is mapped or denied.
    for (int i = 0; i < 2; ++i) requests += get("/x/c.txt") + get("/secret/s.txt");
    ASSERT_TRUE(send_all(sock, requests));
    Reader reader(sock);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const auto alias = reader.next();
        ASSERT_TRUE(alias);
        EXPECT_EQ(parse_response(*alias).body, "gamma\n");
        const auto denied = reader.next();
        ASSERT_TRUE(denied);
        EXPECT_EQ(parse_response(*denied).status(), 403);
        // A refusal must leave the connection open, or the requests already sent behind it would
        // be lost.
        EXPECT_EQ(parse_response(*denied).header("Connection"), "keep-alive");
    }
}

}  // namespace
}  // namespace dorv::e2e
