// The real client behind a balancer: HAProxy in front with send-proxy-v2
// and send-proxy, and raw PROXY headers from trusted and untrusted peers.
// The client that the header names is the one of the verbose lines, the
// access line, the address rules and the per-client cap.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "../package/pkg_support.h"
#include "address_support.h"
#include "dorv_harness.h"
#include "listen_support.h"
#include "tls_support.h"

namespace dorv::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kGet = "GET /who.txt HTTP/1.0\r\n\r\n";

std::string haproxy_config(int front, int back, const std::string& send) {
    return "global\n"
           "    maxconn 64\n"
           "defaults\n"
           "    mode tcp\n"
           "    timeout connect 2s\n"
           "    timeout client 10s\n"
           "    timeout server 10s\n"
           "frontend www\n"
           "    bind 127.0.0.1:" +
           std::to_string(front) +
           "\n"
           "    default_backend dorv\n"
           "backend dorv\n"
           "    server dorv1 127.0.0.1:" +
           std::to_string(back) + " " + send + "\n";
}

class ProxyProtocol : public ::testing::Test {
protected:
    void SetUp() override {
        dir.write("www/who.txt", "here");
        dir.write("www/private/p.txt", "private");
    }
    static std::string site(const std::string& extra) {
        return "Listen ${PORT}\nProxyProtocol ${PORT}\nDocumentRoot ${DIR}/www\n"
               "BeginDirectory ${DIR}/www\nAllow all\nEndDirectory\n"
               "BeginDirectory ${DIR}/www/private\nDeny 127.0.0.5\nEndDirectory\n"
               "AccessLog ${DIR}/access.log combined\n" +
               extra;
    }
    int status(const RawReply& r) { return r.bytes.empty() ? 0 : parse_response(r.bytes).status(); }

    TempDir dir;
    DorvServer server{dir};
};

TEST_F(ProxyProtocol, BehindHaproxyTheClientIsTheOneItNames) {
    auto haproxy = pkg::find_program("haproxy");
    if (!haproxy) GTEST_SKIP() << "HAProxy is not installed (Debian package haproxy)";
    ASSERT_TRUE(server.start(site("TrustedProxy 127.0.0.1\nMaxConnectionsPerClient 1\n")));
    for (const char* send : {"send-proxy-v2", "send-proxy"}) {
        SCOPED_TRACE(send);
        TempDir hdir;
        const int front = free_port();
        hdir.write("haproxy.cfg", haproxy_config(front, server.port(), send));
        pkg::Background balancer;
        ASSERT_TRUE(balancer.start(*haproxy, {"haproxy", "-db", "-f", hdir / "haproxy.cfg"}, hdir / "haproxy.log"));
        ASSERT_TRUE(wait_until([&] { return pkg::port_accepts(front) || !balancer.alive(); }, milliseconds{5000}));
        ASSERT_TRUE(balancer.alive()) << read_file(hdir / "haproxy.log").value_or("");

        EXPECT_EQ(parse_response(fetch_at("127.0.0.1", front, kGet, "127.0.0.5").bytes).body, "here");
        // Under the cap of one, each connection process of 127.0.0.5 must
        // have ended before the next request of it.
        ASSERT_TRUE(server.wait_connections_done());
        EXPECT_EQ(status(fetch_at("127.0.0.1", front, "GET /private/p.txt HTTP/1.0\r\n\r\n", "127.0.0.5")), 403)
            << "an address rule that denies the client behind the balancer";
        EXPECT_EQ(status(fetch_at("127.0.0.1", front, "GET /private/p.txt HTTP/1.0\r\n\r\n", "127.0.0.6")), 200);
        ASSERT_TRUE(server.wait_connections_done());

        // The per-client cap counts the client behind the balancer, in the
        // connection process: 127.0.0.5 holds its one place, 127.0.0.6 not.
        const Fd holder = connect_to("127.0.0.1", front, "127.0.0.5");
        ASSERT_TRUE(holder);
        ASSERT_TRUE(send_all(holder, "GET /who.txt HTTP/1.0\r\n"));
        ASSERT_TRUE(server.wait_for_log("names the client 127.0.0.5\n"));
        ASSERT_TRUE(wait_until([&] { return server.connection_processes().size() == 1; }, milliseconds{5000}));
        EXPECT_EQ(status(fetch_at("127.0.0.1", front, kGet, "127.0.0.5")), 503);
        EXPECT_EQ(status(fetch_at("127.0.0.1", front, kGet, "127.0.0.6")), 200);
        ASSERT_TRUE(send_all(holder, "\r\n"));
        EXPECT_EQ(parse_response(read_until_close(holder).bytes).body, "here");
        ASSERT_TRUE(server.wait_connections_done());
    }
    const std::string log = server.log();
    EXPECT_THAT(log, HasSubstr("Server...... PROXY header from 127.0.0.1 names the client 127.0.0.5\n"));
    EXPECT_THAT(log, HasSubstr("Server...... Client is 127.0.0.5\n"));
    EXPECT_THAT(log, HasSubstr("127.0.0.5 is over the cap of 1 connection processes per client: answered 503"));
    const std::string access = dir.read("access.log");
    EXPECT_THAT(access, HasSubstr("\n127.0.0.5 - - ["));
    EXPECT_THAT(access, HasSubstr("\n127.0.0.6 - - ["));
    EXPECT_THAT(access, Not(HasSubstr("127.0.0.1 - - [")));
}

// On a ListenTLS port the header comes before the TLS handshake, as HAProxy
// in TCP mode sends it in front of the client's own bytes.
TEST_F(ProxyProtocol, OnATlsPortTheHeaderComesBeforeTheHandshake) {
    auto haproxy = pkg::find_program("haproxy");
    if (!haproxy) GTEST_SKIP() << "HAProxy is not installed (Debian package haproxy)";
    TestCa ca(dir);
    if (!ca.ok() || !ca.leaf("www.test")) GTEST_SKIP() << ca.why();
    ASSERT_TRUE(server.start("ListenTLS ${PORT}\nProxyProtocol ${PORT}\nTrustedProxy 127.0.0.1\n" +
                             ca.lines("www.test") +
                             "DocumentRoot ${DIR}/www\nBeginDirectory ${DIR}/www\nAllow all\nEndDirectory\n"));
    TempDir hdir;
    const int front = free_port();
    hdir.write("haproxy.cfg", haproxy_config(front, server.port(), "send-proxy-v2"));
    pkg::Background balancer;
    ASSERT_TRUE(balancer.start(*haproxy, {"haproxy", "-db", "-f", hdir / "haproxy.cfg"}, hdir / "haproxy.log"));
    ASSERT_TRUE(wait_until([&] { return pkg::port_accepts(front) || !balancer.alive(); }, milliseconds{5000}));
    ASSERT_TRUE(balancer.alive()) << read_file(hdir / "haproxy.log").value_or("");
    TlsOptions options;
    options.sni = "www.test";
    const TlsReply r = tls_round_trip(front, ca, "GET /who.txt HTTP/1.0\r\nHost: www.test\r\n\r\n", options);
    ASSERT_TRUE(r.handshake) << r.error;
    EXPECT_TRUE(r.verified);
    EXPECT_EQ(parse_response(r.bytes).body, "here");
    ASSERT_TRUE(server.wait_connections_done());
    EXPECT_THAT(server.log(), HasSubstr("Server...... PROXY header from 127.0.0.1 names the client 127.0.0.1\n"));
}

TEST_F(ProxyProtocol, RawHeadersOfBothVersionsFromATrustedPeer) {
    ASSERT_TRUE(server.start(site("TrustedProxy 127.0.0.0/8 ::1\n")));
    const std::string v2 = std::string("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c", 16) +
                           std::string("\xc0\x00\x02\x07\x7f\x00\x00\x01\x30\x39\x1f\x90", 12);
    const struct {
        std::string header;
        const char* client;
    } cases[] = {
        {"PROXY TCP4 192.0.2.7 127.0.0.1 12345 80\r\n", "192.0.2.7"},
        {"PROXY TCP6 2001:db8::7 ::1 12345 80\r\n", "2001:db8::7"},
        {v2, "192.0.2.7"},
        {"PROXY UNKNOWN\r\n", "127.0.0.1"},  // names nobody: the peer stands
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.client);
        EXPECT_EQ(parse_response(fetch_at("127.0.0.1", server.port(), c.header + kGet).bytes).body, "here");
    }
    // Byte by byte, as fast as it comes: served.
    const Fd s = connect_to("127.0.0.1", server.port());
    for (char b : std::string("PROXY TCP4 192.0.2.8 127.0.0.1 1 80\r\n") + kGet) {
        ASSERT_TRUE(send_all(s, std::string(1, b)));
    }
    EXPECT_EQ(parse_response(read_until_close(s).bytes).body, "here");
    ASSERT_TRUE(server.wait_connections_done());
    const std::string log = server.log();
    for (const char* client : {"192.0.2.7", "2001:db8::7", "192.0.2.8"}) {
        EXPECT_THAT(log, HasSubstr(std::string("Client is ") + client + "\n"));
    }
    EXPECT_THAT(log, HasSubstr("names the client (none: the balancer's own connection)\n"));
}

TEST_F(ProxyProtocol, UntrustedPeersAndMalformedHeadersAreClosedUnserved) {
    ASSERT_TRUE(server.start(site("TrustedProxy 127.0.0.9\n")));
    const RawReply untrusted = fetch_at("127.0.0.1", server.port(), "PROXY TCP4 192.0.2.7 127.0.0.1 1 80\r\n" + kGet);
    EXPECT_TRUE(untrusted.closed);
    EXPECT_EQ(untrusted.bytes, "");
    for (const std::string& bad :
         {std::string("GET /who.txt HTTP/1.0\r\n\r\n"), std::string("PROXY TCP4 1.2.3 4.5.6.7 1 2\r\n"),
          std::string("PROXY TCP4 192.0.2.7 127.0.0.1 1 80\n") + kGet,
          std::string("\r\n\r\n\0\r\nQUIT\n\x22\x11\x00\x0c", 16) + kGet}) {
        const RawReply r = fetch_at("127.0.0.1", server.port(), bad, "127.0.0.9");
        EXPECT_TRUE(r.closed);
        EXPECT_EQ(r.bytes, "") << bad.size() << " bytes";
    }
    ASSERT_TRUE(server.wait_connections_done());
    const std::string log = server.log();
    EXPECT_THAT(log, HasSubstr("PROXY header from 127.0.0.1 is not from a TrustedProxy: connection closed\n"));
    EXPECT_THAT(log, HasSubstr("PROXY header from 127.0.0.9 is malformed: connection closed\n"));
    EXPECT_THAT(log, Not(HasSubstr("Client is")));
    EXPECT_EQ(dir.read("access.log"), "");
}

}  // namespace
}  // namespace dorv::e2e
