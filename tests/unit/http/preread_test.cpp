// The first look at a request head: the Host scanner against the parser,
// and the look with MSG_PEEK over a real TCP connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "byte_transport.h"
#include "cm_log.h"
#include "dv_http.h"
#include "handler_request.h"
#include "http_parser.h"
#include "preread.h"
#include "tcp_pair.h"

namespace {

// What a scan found, with host as a string of its own so that it outlives the scanner, which is
// local to scan.
struct scanned {
    dv::head_scan status;
    std::size_t lines;
    std::string host;
};

// Feeds the whole head in a single call. Heads that arrive in pieces are covered by the PeekHead
// tests.
scanned scan(const std::string& head) {
    dv::head_scanner scanner;
    const dv::head_scan s = scanner.feed(head.data(), head.size());
    return {s, scanner.host_lines(), scanner.host()};
}

TEST(HeadScanner, FindsTheHostLinesAsTheParserReadsThem) {
    struct Case {
        std::string head;
        dv::head_scan status;
        std::size_t lines;
        std::string host;
    };
    const std::string get = "GET / HTTP/1.1\r\n";
    // Blanks after the colon are skipped but trailing ones stay in the value. Repeated Host lines
    // are counted, and the last value is the one kept. A bare LF ends a line as CRLF does, while a
    // lone CR or a NUL is dropped, so "a\rb\0c" reads as "abc". That row passes its length, 17,
    // because the NULs would otherwise cut the literal short. The last row is bad because its
    // header line alone fills kPreReadBytes, before any line end.
    const Case cases[] = {
        {get + "Host: a.test\r\n\r\n", dv::head_scan::complete, 1, "a.test"},
        {get + "hOsT:\t \tb.test:81 \r\n\r\n", dv::head_scan::complete, 1, "b.test:81 "},  // trailing blank kept
        {get + "Host: a\r\nHost: b\r\n\r\n", dv::head_scan::complete, 2, "b"},
        {get + "Host:\r\n\r\n", dv::head_scan::complete, 1, ""},
        {get + "Host : a\r\nHosts: b\r\nXHost: c\r\n host: d\r\n\r\n", dv::head_scan::complete, 0, ""},
        {get + "Host: a\r\n b.test\r\n\r\n", dv::head_scan::complete, 1, "a"},  // a folded line is no header
        {get + std::string("H\ro\0st: a\rb\0c\r\n\r\n", 17), dv::head_scan::complete, 1, "abc"},
        {get + "Host: a:b:c\n\n", dv::head_scan::complete, 1, "a:b:c"},
        {get + "\r\n", dv::head_scan::complete, 0, ""},
        {"G\nE T / HTTP/1.1\r\nHost: a\r\n\r\n", dv::head_scan::complete, 1, "a"},  // LF inside a token
        {get + "Host: a\r\n", dv::head_scan::more, 1, "a"},
        {"GET / HTTP/1.1", dv::head_scan::more, 0, ""},
        {" GET / HTTP/1.1\r\n\r\n", dv::head_scan::bad, 0, ""},
        {"GET  / HTTP/1.1\r\n\r\n", dv::head_scan::bad, 0, ""},
        {"GET / \r\n\r\n", dv::head_scan::bad, 0, ""},
        {get + std::string(dv::kPreReadBytes, 'x'), dv::head_scan::bad, 0, ""},
    };
    for (const Case& c : cases) {
        // PrintToString escapes control bytes, so CR, LF and NUL stay visible in a failure
        // message.
        SCOPED_TRACE(::testing::PrintToString(c.head));
        const scanned s = scan(c.head);
        EXPECT_EQ(s.status, c.status);
        EXPECT_EQ(s.lines, c.lines);
        EXPECT_EQ(s.host, c.host);
    }
}

// Random heads built from the pieces that matter: wherever the parser
// accepts one, the scanner must have found exactly its Host lines.
TEST(HeadScanner, AgreesWithTheParserOnEveryHeadItAccepts) {
    // Keeps 20000 parsed heads from writing their lines to the log.
    cm_do_log = false;
    const std::string pieces[] = {"GET", " ", "/", "HTTP/1.1", "HTTP/1.0", "\r", "\n", "\r\n", std::string(1, '\0'),
                                  "Host", "hOST", ":", "\t", "a.test", "b", "X-A", "Host:", "\n\n"};
    // The fixed seed gives the same heads in each run, so a failure can be repeated.
    std::mt19937 random(17);
    int accepted = 0;
    for (int round = 0; round < 20000; ++round) {
        // About half of the heads start with a valid request line, because pieces drawn at random
        // seldom form one. The other half also exercises broken request lines.
        std::string head = random() % 2 == 0 ? "GET / HTTP/1.1\r\n" : "";
        const int count = 1 + static_cast<int>(random() % 24);
        for (int i = 0; i < count; ++i) head += pieces[random() % std::size(pieces)];
        dv_http_request req;
        dv::request_parser parser(&req);
        const dv::parse_status parsed = parser.feed(head.data(), head.size());
        const scanned s = scan(head);
        // The comparison goes one way only: for a head the parser refuses or finds incomplete, the
        // scanner may answer as it likes.
        if (parsed == dv::parse_status::done) {
            ++accepted;
            SCOPED_TRACE(::testing::PrintToString(head));
            ASSERT_EQ(s.status, dv::head_scan::complete);
            ASSERT_EQ(s.lines, dv::header_count(req.headers, "Host"));
            // A head without a Host line gives null here. The line count has been compared
            // already, so there is no value left to check.
            const char* host = dv::last_header(req.headers, "Host");
            if (host != nullptr) {
                ASSERT_EQ(s.host, host);
            }
        }
        dv_free_request(&req);
    }
    // Without this the test would also pass if the parser accepted nothing and no comparison ever
    // ran.
    EXPECT_GT(accepted, 1000);  // the generator does reach the cases that matter
}

// A loopback pair whose server end reads through a plain transport.
struct transport_pair : tcp_pair {
    // A failed ASSERT leaves only this function, so the calling test goes on after it.
    void send_text(const std::string& s) const { ASSERT_EQ(send(client, s.data(), s.size(), 0), ssize_t(s.size())); }
    // Each call builds the transport anew inside the pair, so the returned reference is good for
    // as long as the pair lives.
    dv::socket_transport& transport() {
        plain = dv::socket_transport(server);
        return plain;
    }
    dv::socket_transport plain{-1};
};

TEST(PeekHead, LooksAtTheWholeHeadAndLeavesItInTheSocket) {
    transport_pair p;
    ASSERT_GE(p.server, 0);
    const std::string head = "GET / HTTP/1.1\r\nHost: a.test\r\n\r\nbody";
    p.send_text(head);
    dv::head_scanner scanner;
    EXPECT_EQ(dv::peek_head(p.transport(), scanner), dv::preread::complete);
    EXPECT_EQ(scanner.host(), "a.test");
    // Every byte is still there for the parser.
    std::string got(head.size(), '\0');
    // MSG_WAITALL makes recv gather the full length, where a plain call may return with only a
    // part of it.
    ASSERT_EQ(recv(p.server, got.data(), got.size(), MSG_WAITALL), ssize_t(head.size()));
    EXPECT_EQ(got, head);
}

TEST(PeekHead, WaitsForAHeadThatArrivesInPiecesAndEndsWhenTheClientCloses) {
    {
        transport_pair p;
        ASSERT_GE(p.server, 0);
        // The breaks fall inside the header's name, inside its value and inside the closing blank
        // line. Each piece follows a pause of 15 ms, about 75 ms in all, so the look normally
        // begins before there is anything to see.
        std::thread sender([&p] {
            for (const char* piece : {"GET / HTTP/1.1\r\nHo", "st: b.te", "st\r\n", "\r", "\n"}) {
                std::this_thread::sleep_for(std::chrono::milliseconds(15));
                p.send_text(piece);
            }
        });
        dv::head_scanner scanner;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(dv::peek_head(p.transport(), scanner), dv::preread::complete);
        // The thread uses p by reference, so it must end before p goes out of scope.
        sender.join();
        EXPECT_EQ(scanner.host(), "b.test");
        // Woken by each piece, not by the end of a wait.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(dv::kPreReadWaitMs));
        // The low-water mark is back at one byte.
        int mark = 0;
        socklen_t len = sizeof mark;
        // The parser reads this same socket next. A mark left higher could keep it waiting while
        // fewer bytes than that are already there.
        ASSERT_EQ(getsockopt(p.server, SOL_SOCKET, SO_RCVLOWAT, &mark, &len), 0);
        EXPECT_EQ(mark, 1);
    }
    {
        transport_pair p;
        ASSERT_GE(p.server, 0);
        p.send_text("GET / HTTP/1.1\r\nHost: a");
        // Only the sending side is closed, so the bytes sent can still be read, but the blank line
        // can no longer come. The look has to give up without a verdict on the head.
        shutdown(p.client, SHUT_WR);
        dv::head_scanner scanner;
        EXPECT_EQ(dv::peek_head(p.transport(), scanner), dv::preread::undecided);
    }
    {
        transport_pair p;
        ASSERT_GE(p.server, 0);
        // The leading blank is enough for a verdict, so bad comes back although the head has no
        // end yet.
        p.send_text(" GET / HTTP/1.1\r\n");
        dv::head_scanner scanner;
        EXPECT_EQ(dv::peek_head(p.transport(), scanner), dv::preread::bad);
    }
}

}  // namespace
