// dv_http_parse over a real socket: reads, peer close, time-outs and the
// verbose log lines.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "cm_log.h"
#include "dv_http.h"
#include "http.h"
#include "http_parser.h"
#include "tcp_pair.h"

namespace {

struct socket_pair {
    int client = -1, server = -1;
    socket_pair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            client = fds[0];
            server = fds[1];
        }
    }
    ~socket_pair() {
        close_client();
        if (server >= 0) close(server);
    }
    void close_client() {
        if (client >= 0) close(client);
        client = -1;
    }
    void send_text(const std::string& s) const { ASSERT_EQ(write(client, s.data(), s.size()), ssize_t(s.size())); }
};

bool record_empty(const dv_http_request& r) {
    return !r.method && !r.path && !r.query && !r.version && !r.headers && !r.body;
}

// Captures the verbose log while it lives.
struct verbose_log {
    FILE* saved = logfile;
    bool saved_on = cm_do_log;
    FILE* file = std::tmpfile();
    verbose_log() {
        logfile = file;
        cm_do_log = true;
    }
    ~verbose_log() {
        logfile = saved;
        cm_do_log = saved_on;
        std::fclose(file);
    }
    std::string text() const {
        std::fflush(file);
        std::rewind(file);
        std::string out;
        for (int c; (c = std::fgetc(file)) != EOF;) out.push_back(static_cast<char>(c));
        return out;
    }
};

TEST(HttpSocket, ParsesARequestSpreadOverManyReads) {
    socket_pair sp;
    verbose_log log;
    const std::string filler(1500, 'z');  // several reads of 512 bytes
    sp.send_text("GET /a/../b?q HTTP/1.1\r\nHost: x\r\nX-Fill: " + filler + "\r\n\r\nbody");
    dv_http_request req;
    ASSERT_EQ(dv_http_parse(nullptr, sp.server, &req), 0);
    EXPECT_STREQ(req.method, "GET");
    EXPECT_STREQ(req.path, "/b");
    EXPECT_STREQ(req.query, "q");
    EXPECT_STREQ(req.version, "HTTP/1.1");
    ASSERT_NE(req.headers, nullptr);
    EXPECT_STREQ(req.headers[0], "Host");
    EXPECT_STREQ(req.headers[1], "x");
    EXPECT_STREQ(req.headers[2], "X-Fill");
    EXPECT_EQ(req.headers[3], filler);
    EXPECT_EQ(req.headers[4], nullptr);
    dv_free_request(&req);
    EXPECT_TRUE(record_empty(req));
    dv_free_request(&req);  // a second call does nothing

    // The record keeps the whole value; the log line cuts it at 1 KiB.
    EXPECT_EQ(log.text(),
              "HTTP........ Request: GET /b?q HTTP/1.1\n"
              "HTTP........ Header: Host: x\n"
              "HTTP........ Header: X-Fill: " +
                  filler.substr(0, 1024) + "\\...\n");
}

TEST(HttpSocket, BadVersionIsLoggedAndBad) {
    socket_pair sp;
    verbose_log log;
    sp.send_text("GET /\r\nHost: x\r\n\r\n");
    dv_http_request req;
    EXPECT_EQ(dv_http_parse(nullptr, sp.server, &req), 1);
    EXPECT_TRUE(record_empty(req));
    EXPECT_EQ(log.text(), "HTTP........ Bad HTTP Version\n");
}

TEST(HttpSocket, PeerClosingBeforeTheEndIsBad) {
    for (const std::string sent : {"", "GET / HTTP/1.1\r\nHost: x\r\n", "GET /\r\n\r\n"}) {
        SCOPED_TRACE(sent);
        socket_pair sp;
        sp.send_text(sent);
        sp.close_client();
        dv_http_request req;
        EXPECT_EQ(dv_http_parse(nullptr, sp.server, &req), 1);
        EXPECT_TRUE(record_empty(req));
    }
}

TEST(HttpSocket, SilenceForFiveSecondsTimesOut) {
    socket_pair sp;
    verbose_log log;
    sp.send_text("GET / HTTP/1.1\r\nHost:");
    dv_http_request req;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(dv_http_parse(nullptr, sp.server, &req), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(DV_READ_TIMEOUT_MS - 100));
    EXPECT_TRUE(record_empty(req));
    EXPECT_EQ(log.text(), "HTTP........ Request: GET / HTTP/1.1\nHTTP........ Timeout, disconnecting\n");
}

// What follows a request's head stays in the connection's buffer: a second
// request that came in the same read, or across the buffer's end, is the
// next one parsed, whole.
TEST(HttpSocket, WhatFollowsTheHeadStaysForTheNextRequest) {
    for (std::size_t fill : {std::size_t{0}, dv::kReadBufferSize - 30}) {
        SCOPED_TRACE(fill);
        socket_pair sp;
        sp.send_text("GET /one HTTP/1.1\r\nX-Fill: " + std::string(fill, 'z') +
                     "\r\n\r\nHEAD /two?x HTTP/1.0\r\nHost: h\r\n\r\n");
        sp.close_client();
        dv::connection conn(sp.server, {}, {300, 800}, dv::connection::ownership::borrowed);
        dv_http_request req;
        ASSERT_EQ(dv::http_parse(conn, &req), 0);
        EXPECT_STREQ(req.path, "/one");
        dv_free_request(&req);
        ASSERT_EQ(dv::http_parse(conn, &req), 0);
        EXPECT_STREQ(req.method, "HEAD");
        EXPECT_STREQ(req.path, "/two");
        EXPECT_STREQ(req.query, "x");
        dv_free_request(&req);
        EXPECT_EQ(conn.buffered_size(), 0u);
        EXPECT_EQ(dv::http_parse(conn, &req), 1) << "then the peer's end";
    }
}

// A client that never pauses long enough to time out still runs into the
// deadline for the whole request. Shortened limits keep this quick; the
// request would be complete after about two seconds.
TEST(HttpSocket, DribblingClientRunsIntoTheDeadline) {
    socket_pair sp;
    const std::string request = "GET / HTTP/1.1\r\n\r\n";
    std::thread dribble([&] {
        for (char c : request) {
            if (write(sp.client, &c, 1) != 1) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(110));
        }
    });
    dv_http_request req;
    dv::connection conn(sp.server, {}, {300, 800}, dv::connection::ownership::borrowed);
    EXPECT_EQ(dv::http_parse(conn, &req), -1);
    EXPECT_TRUE(record_empty(req));
    dribble.join();
}

// Urgent data makes the socket look readable while a plain receive has
// nothing to return; it must neither block the reader nor enter the request.
TEST(HttpSocket, UrgentDataNeitherBlocksNorCounts) {
    for (bool then_request : {false, true}) {
        SCOPED_TRACE(then_request ? "urgent byte, then a request" : "urgent byte alone");
        tcp_pair tcp;
        ASSERT_GE(tcp.server, 0);
        // Should a receive block regardless, it gives up after two seconds.
        const timeval limit{2, 0};
        ASSERT_EQ(setsockopt(tcp.server, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
        ASSERT_EQ(send(tcp.client, "X", 1, MSG_OOB), 1);
        if (then_request) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const std::string req = "GET / HTTP/1.0\r\n\r\n";
            ASSERT_EQ(send(tcp.client, req.data(), req.size(), 0), ssize_t(req.size()));
        }
        dv_http_request req;
        dv::connection conn(tcp.server, {}, {300, 3000}, dv::connection::ownership::borrowed);
        ASSERT_EQ(dv::http_parse(conn, &req), then_request ? 0 : -1);
        if (then_request) {
            EXPECT_STREQ(req.method, "GET");
        }
        dv_free_request(&req);
    }
}

}  // namespace
