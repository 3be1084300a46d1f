// Hostile bytes on the port: empty and silent connections, bare line ends,
// binary and TLS bytes, lines and header blocks past the 64 KiB bound, NUL
// and control bytes. After every case the server must still answer a normal
// request, the connection's process must be gone, and no byte of a file
// outside the document root (or in a denied directory) may have come back.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <random>
#include <string>
#include <thread>

#include "dorv_harness.h"
#include "hostile_support.h"

namespace dorv::e2e::hostile {
namespace {

using namespace std::chrono_literals;

// Connection processes must be gone by then: the 5 s silence limit, the
// bounded drain after the response, and slack for a loaded machine.
constexpr milliseconds kProcessesGone{12000};
constexpr size_t kPastTheBound = 70 * 1024;

class HostileInput : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.start(hostile_site(dir))); }

    // The server keeps serving everyone else and leaves nothing behind.
    void expect_healthy(const RawReply& reply) {
        EXPECT_FALSE(leaks_sentinel(reply.bytes));
        const Response ok = parse_response(fetch(server.port(), "GET /a.txt HTTP/1.0\r\n\r\n"));
        EXPECT_EQ(ok.status(), 200);
        EXPECT_EQ(ok.body, "alpha\n");
        const auto left = wait_for_children(server.pid(), 0, kProcessesGone);
        EXPECT_TRUE(left.empty()) << left.size() << " connection processes left, first in state "
                                  << (left.empty() ? '-' : left.front().state);
    }

    TempDir dir;
    DorvServer server{dir};
};

struct RawCase {
    const char* name;
    std::string bytes;
    bool half_close;  // end our side after sending, as a client that is done
    int status;       // the status expected
};

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(gen() & 0xFF);
    return out;
}

// Random bytes without a line feed, so that they never end a header block.
std::string random_line_bytes(size_t n, unsigned seed) {
    std::string out = random_bytes(n, seed);
    for (char& c : out)
        if (c == '\n') c = 'x';
    return out;
}

std::string repeat(std::string_view piece, size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST_F(HostileInput, EachRawRequestGetsItsAnswerAndTheServerGoesOn) {
    using namespace std::string_literals;
    const RawCase cases[] = {
        {"empty connection", "", true, 400},
        {"bare line ends", "GET /a.txt HTTP/1.0\n\n", false, 200},
        {"line ends of CR only", "GET /a.txt HTTP/1.0\r\r\r\r", true, 400},
        {"binary bytes", random_bytes(4096, 1), true, 400},
        {"binary bytes after a request line", "GET /a.txt HTTP/1.0\r\n" + random_line_bytes(4096, 2), true, 400},
        {"request line past the bound", "GET /" + std::string(kPastTheBound, 'a') + " HTTP/1.0\r\n\r\n", false, 400},
        {"header line past the bound", "GET /a.txt HTTP/1.0\r\nX-Long: " + std::string(kPastTheBound, 'b') + "\r\n\r\n",
         false, 400},
        {"thousands of tiny header lines", "GET /a.txt HTTP/1.0\r\n" + repeat("A: b\r\n", 5000) + "\r\n", false, 200},
        {"tiny header lines past the bound", "GET /a.txt HTTP/1.0\r\n" + repeat("A:b\r\n", 20000) + "\r\n", false, 400},
        {"header lines without a colon", "GET /a.txt HTTP/1.0\r\n" + repeat("nocolon\r\n", 3000) + "\r\n", false, 200},
        {"NUL in the target", "GET /a\0.txt HTTP/1.0\r\n\r\n"s, false, 200},
        {"NUL in the method", "G\0ET /a.txt HTTP/1.0\r\n\r\n"s, false, 200},
        {"NUL in the version",
         "GET /a.txt HTTP/1.\0"
         "0\r\n\r\n"s,
         false, 200},
        {"control bytes in the target", "GET /a\x01\x7f\x1b.txt HTTP/1.0\r\n\r\n", false, 404},
        {"NUL and control bytes in headers",
         "GET /a.txt HTTP/1.0\r\nX\0-A: \x01\x02\x1b[2J\x7f\r\n\0: \0\r\nHost: \x05\r\n\r\n"s, false, 200},
        {"bytes 0x80 to 0xFF in the target", "GET /\x80\xfe\xff HTTP/1.0\r\n\r\n", false, 404},
        {"a target that is only a star", "OPTIONS * HTTP/1.1\r\n\r\n", false, 400},
        {"an absolute target", "GET http://127.0.0.1/a.txt HTTP/1.1\r\n\r\n", false, 400},
        {"no version, then the peer ends", "GET /a.txt\r\n\r\n", true, 400},
    };
    for (const RawCase& c : cases) {
        SCOPED_TRACE(c.name);
        const RawReply reply = round_trip(server.port(), c.bytes, kReplyTimeout, c.half_close);
        EXPECT_TRUE(reply.closed);
        EXPECT_FALSE(reply.reset);
        const Response r = parse_response(reply.bytes);
        EXPECT_TRUE(r.complete);
        EXPECT_EQ(r.status(), c.status);
        if (c.status == 200) {
            EXPECT_EQ(r.body, "alpha\n");
        }
        expect_healthy(reply);
    }
}

TEST_F(HostileInput, ASilentConnectionIsClosedWithoutAReply) {
    Fd sock = connect_loopback(server.port());
    ASSERT_TRUE(sock);
    const RawReply reply = read_until_close(sock, 15s);
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.bytes, "");
    EXPECT_GT(reply.seconds, 4.0);
    expect_healthy(reply);
}

TEST_F(HostileInput, TlsBytesGetNoHttpAnswerButAreNotKeptOpen) {
    // The start of a TLS 1.2 ClientHello; a real client then waits for the
    // server's hello, so the server sees silence after these bytes.
    std::string hello = "\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03";
    hello += random_bytes(32, 3);
    hello += std::string("\x00\x04\x13\x01\xc0\x2f\x01\x00\x00\x97\x00\x00\x00\x0e", 14);
    Fd sock = connect_loopback(server.port());
    ASSERT_TRUE(sock);
    ASSERT_TRUE(send_all(sock, hello));
    const RawReply reply = read_until_close(sock, 15s);
    EXPECT_TRUE(reply.closed);
    if (!reply.bytes.empty()) {
        EXPECT_EQ(parse_response(reply.bytes).status(), 400);
    }
    expect_healthy(reply);
}

TEST_F(HostileInput, AnEndlessHeaderStreamIsCutOffAtTheBound) {
    // Keep sending header lines; the server must answer 400 long before we
    // run out, and its process must not grow with what we send.
    constexpr size_t kMaxSend = 32u << 20;
    Fd sock = connect_loopback(server.port());
    ASSERT_TRUE(sock);
    ASSERT_TRUE(send_all(sock, "GET /a.txt HTTP/1.0\r\n"));
    const std::string chunk = repeat("X-Filler: " + std::string(90, 'f') + "\r\n", 64);
    size_t sent = 0;
    long peak_kib = 0;
    std::string reply;
    char buf[4096];
    while (sent < kMaxSend) {
        pollfd p{sock.get(), POLLIN | POLLOUT, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        if (p.revents & POLLIN) {
            const ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
            if (n <= 0) break;
            reply.append(buf, static_cast<size_t>(n));
            if (reply.find("\r\n\r\n") != std::string::npos) break;
            continue;
        }
        const ssize_t n = ::send(sock.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
        for (const ProcStat& kid : children_of(server.pid()))
            peak_kib = std::max(peak_kib, status_kib(kid.pid, "VmRSS"));
    }
    shutdown_write(sock);
    const RawReply rest = read_until_close(sock, 10s);
    reply += rest.bytes;
    EXPECT_EQ(parse_response(reply).status(), 400);
    EXPECT_LT(sent, kMaxSend) << "no answer while 32 MiB of headers went in";
    RecordProperty("connection_rss_kib", static_cast<int>(peak_kib));
    EXPECT_LT(peak_kib, 256 * 1024) << "the connection process grew to " << peak_kib << " KiB";
    expect_healthy(rest);
}

TEST_F(HostileInput, AStormOfResetConnectionsLeavesNothingBehind) {
    constexpr int kConnections = 1000;
    const linger reset{1, 0};
    for (int i = 0; i < kConnections; ++i) {
        Fd sock = connect_loopback(server.port());
        ASSERT_TRUE(sock) << "connection " << i;
        if (i % 2) send_all(sock, "GET /a.txt HTTP/1.0\r\nHost:");
        ::setsockopt(sock.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    expect_healthy({});
}

TEST_F(HostileInput, AClientThatResetsMidResponseEndsItsProcessAtOnce) {
    dir.make_sized("www/huge.bin", 256ll << 20);
    Fd sock = connect_loopback(server.port());
    ASSERT_TRUE(send_all(sock, "GET /huge.bin HTTP/1.0\r\n\r\n"));
    char buf[1024];
    ASSERT_GT(::recv(sock.get(), buf, sizeof buf, 0), 0);
    const linger reset{1, 0};
    ::setsockopt(sock.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    sock.reset();
    EXPECT_TRUE(wait_for_children(server.pid(), 0, 5s).empty()) << "still sending to a reset connection";
    expect_healthy({});
}

TEST_F(HostileInput, AClientThatNeverStopsSendingGetsItsAnswerAndIsLetGo) {
    // After its request the client streams a body for ever; the server
    // answers, reads on for a bounded time and closes.
    constexpr auto kGiveUp = 20s;
    Fd sock = connect_loopback(server.port());
    ASSERT_TRUE(send_all(sock, "GET /a.txt HTTP/1.0\r\nContent-Length: 999999999999\r\n\r\n"));
    const std::string chunk(64 * 1024, 'B');
    std::string reply;
    bool answered = false, refused = false;  // end of the reply; our sending refused
    const auto start = std::chrono::steady_clock::now();
    while (!refused && std::chrono::steady_clock::now() - start < kGiveUp) {
        pollfd p{sock.get(), static_cast<short>(answered ? POLLOUT : POLLIN | POLLOUT), 0};
        if (::poll(&p, 1, 500) <= 0) continue;
        if (!answered && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
            char buf[4096];
            const ssize_t n = ::recv(sock.get(), buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0)
                reply.append(buf, static_cast<size_t>(n));
            else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                answered = true;
            continue;
        }
        if (::send(sock.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN)
            refused = true;
    }
    EXPECT_TRUE(answered);
    EXPECT_TRUE(refused) << "the server kept reading for " << kGiveUp.count() << " s";
    const Response r = parse_response(reply);
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.body, "alpha\n");
    expect_healthy({});
}

}  // namespace
}  // namespace dorv::e2e::hostile
