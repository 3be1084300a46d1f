// Listening addresses of both families, and IPv6 clients: who can connect
// to which Listen form, the start-up lines that name the address, IPv6
// clients in the verbose lines, the access rules and the per-client cap,
// and what a module is told of the client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "address_support.h"
#include "dorv_harness.h"
#include "listen_support.h"

namespace dorv::e2e {
namespace {

using ::testing::HasSubstr;

// The tests start a server on the addresses its Listen lines name, send requests from this process
// or through curl to a chosen address, and judge by the status, the body and the log. The fixture
// writes two pages and builds the configuration text, so that a test adds just its own Listen
// lines and access rules. The two tests about the client prefix enter a network namespace before
// they start the server, because a child process inherits the namespace of its parent and both
// ends need the same addresses.
const std::string kGet = "GET /who.txt HTTP/1.0\r\n\r\n";

class ListenAddress : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp() also keeps the test body from running, so no test needs to ask again
        // for IPv6.
        if (!has_ipv6_loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback address (::1)";
        dir.write("www/who.txt", "here");
        dir.write("www/private.txt", "secret");
    }
    // The site open to all, then `rules`, which come later and so win.
    std::string site(const std::string& extra, const std::string& rules = "") {
        // The ${...} marks stay in the text as they are, so the same function serves both start()
        // and write_config().
        return extra + "DocumentRoot ${DIR}/www\nBeginDirectory ${DIR}/www\nAllow all\nEndDirectory\n" + rules;
    }
    // Gives 0 when not a single byte came back. A refused connection and one closed without a
    // reply therefore look alike to the caller.
    int status_at(const std::string& address, int port, const std::string& source = "") {
        const RawReply r = fetch_at(address, port, kGet, source);
        if (r.bytes.empty()) return 0;
        return parse_response(r.bytes).status();
    }

    TempDir dir;
    // Built from dir, so it has to be declared after it. Members are destroyed in reverse order,
    // which ends the server object before its directory object.
    DorvServer server{dir};
};

TEST_F(ListenAddress, APortAndItsIPv6TwinServeBothFamilies) {
    // Both lines use the same port number. On Linux an IPv6 wildcard socket that also took IPv4
    // would normally clash with an IPv4 wildcard socket on that port.
    ASSERT_TRUE(server.start(site("Listen ${PORT}\nListen [::]:${PORT}\n")));
    const std::string port = std::to_string(server.port());
    for (const char* family : {"-4", "-6"}) {
        SCOPED_TRACE(family);
        const std::string url =
            std::string(family) == "-4" ? "http://127.0.0.1:" + port + "/who.txt" : "http://[::1]:" + port + "/who.txt";
        // The -w text follows the body on standard output, so one comparison with "here 200"
        // checks page and status together.
        const ProcessResult r = curl({family, "-o", "-", "-w", " %{http_code}", url});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.out, "here 200");
    }
    const std::string log = server.log();
    // The newline right after the number matters: without it this text would also match the line
    // that goes on with " on [::]".
    EXPECT_THAT(log, HasSubstr("Going to listen at port " + port + "\n"));
    EXPECT_THAT(log, HasSubstr("Going to listen at port " + port + " on [::]\n"));
}

TEST_F(ListenAddress, OneAddressServesOnlyThatAddress) {
    ASSERT_TRUE(server.start(site("Listen 127.0.0.2:${PORT}\nListen [::1]:${PORT2}\n")));
    EXPECT_EQ(status_at("127.0.0.2", server.port()), 200);
    EXPECT_EQ(status_at("127.0.0.1", server.port()), 0) << "127.0.0.1 is refused";
    EXPECT_EQ(status_at("::1", server.port()), 0);
    EXPECT_EQ(status_at("::1", server.port(1)), 200);
    EXPECT_EQ(status_at("127.0.0.1", server.port(1)), 0) << "IPv4 is refused";
    EXPECT_THAT(server.log(),
                HasSubstr("Going to listen at port " + std::to_string(server.port()) + " on 127.0.0.2\n"));
    EXPECT_THAT(server.log(), HasSubstr("Going to listen at port " + std::to_string(server.port(1)) + " on [::1]\n"));
}

TEST_F(ListenAddress, AReloadHandsOnASocketOnlyForTheSameAddress) {
    ASSERT_TRUE(server.start(site("Listen 127.0.0.1:${PORT}\nListen [::1]:${PORT}\n")));
    // The new lines swap the order and change one address, while the port stays the same. Matching
    // old sockets to new lines by position or by port alone would hand over the wrong one.
    write_config(server, site("Listen [::1]:${PORT}\nListen 127.0.0.2:${PORT}\n"));
    ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
    // The log still holds the line of the first start, so the second one marks the new server.
    ASSERT_TRUE(wait_until([&] { return count_of(server.log(), " running...") == 2; }, kStartTimeout)) << server.log();
    ASSERT_TRUE(server.wait_for_log("Reloaded the configuration")) << server.log();
    EXPECT_EQ(status_at("::1", server.port()), 200);
    EXPECT_EQ(status_at("127.0.0.2", server.port()), 200);
    // Polled, because the old socket may stay open for a moment after the reload is logged.
    EXPECT_TRUE(wait_until([&] { return status_at("127.0.0.1", server.port()) == 0; }, kStartTimeout))
        << "the socket for 127.0.0.1 was not taken for 127.0.0.2";
}

TEST_F(ListenAddress, AnIPv6ClientInTheVerboseLinesTheRulesAndTheModules) {
    // Allow ::1 comes after Deny all and so wins for this client. Getting the body "secret" shows
    // that the IPv6 address was matched.
    ASSERT_TRUE(server.start(
        site("Listen [::1]:${PORT}\nLoadModule " + std::string(DORV_TEST_MODULE_DIR) + "/mod_req_client.so\n",
             "BeginDirectory ${DIR}/www/private.txt\nDeny all\nAllow ::1\nEndDirectory\n")));
    EXPECT_EQ(status_at("::1", server.port()), 200);
    const RawReply r = fetch_at("::1", server.port(), "GET /private.txt HTTP/1.0\r\n\r\n");
    EXPECT_EQ(parse_response(r.bytes).body, "secret");
    ASSERT_TRUE(server.wait_connections_done());
    const std::string log = server.log();
    EXPECT_THAT(log, HasSubstr("Server...... Client is ::1\n"));
    EXPECT_THAT(log, HasSubstr("Client...... client AF_INET6 ::1 port "));
    EXPECT_THAT(log, HasSubstr(", private allowed\n"));
}

TEST_F(ListenAddress, ACombinedAccessLineShowsAnIPv6Client) {
    ASSERT_TRUE(server.start(site("Listen [::1]:${PORT}\nAccessLog ${DIR}/access.log combined\n")));
    EXPECT_EQ(status_at("::1", server.port()), 200);
    ASSERT_TRUE(server.wait_connections_done());
    EXPECT_THAT(dir.read("access.log"), ::testing::StartsWith("::1 - - ["));
}

TEST_F(ListenAddress, AnAddressRuleRefusesAnIPv6Client) {
    ASSERT_TRUE(server.start(
        site("Listen [::1]:${PORT}\n", "BeginDirectory ${DIR}/www/private.txt\nDeny ::1\nEndDirectory\n")));
    // The page outside the rule still gives 200, so the 403 below comes from the rule and not from
    // a general refusal of ::1.
    EXPECT_EQ(status_at("::1", server.port()), 200);
    const RawReply r = fetch_at("::1", server.port(), "GET /private.txt HTTP/1.0\r\n\r\n");
    EXPECT_EQ(parse_response(r.bytes).status(), 403);
}

// Two addresses of one /64 share the per-client cap; another /64 does not.
// The addresses need a network namespace of the test's own.
TEST_F(ListenAddress, AnIPv6ClientIsCountedByItsSlash64) {
    // An empty string means success; otherwise it is the reason to skip. The first two addresses
    // share their first 64 bits, and the third differs in its third group, 2 instead of 1.
    const std::string why = enter_own_network({"2001:db8:1::1/128", "2001:db8:1::2/128", "2001:db8:2::1/128"});
    if (!why.empty()) GTEST_SKIP() << why;
    // A request that never ends holds its place.
    ASSERT_TRUE(server.start(site("Listen [::]:${PORT}\nMaxConnectionsPerClient 1\n")));
    const Fd holder = connect_to("2001:db8:1::1", server.port(), "2001:db8:1::1");
    ASSERT_TRUE(holder);
    ASSERT_TRUE(send_all(holder, "GET /who.txt HTTP/1.0\r\n"));
    // The cap counts connection processes, so the next client must not connect before this one
    // exists.
    ASSERT_TRUE(wait_until([&] { return server.connection_processes().size() == 1; }, kStartTimeout));
    // The destination is the same in both fetches below, so the source address alone decides
    // between 503 and 200.
    const RawReply same = fetch_at("2001:db8:1::1", server.port(), kGet, "2001:db8:1::2");
    EXPECT_EQ(parse_response(same.bytes).status(), 503) << "the same /64";
    EXPECT_EQ(status_at("2001:db8:1::1", server.port(), "2001:db8:2::1"), 200) << "another /64";
    EXPECT_THAT(server.log(), HasSubstr("2001:db8:1::2 is over the cap of 1 connection processes per client"));
}

TEST_F(ListenAddress, ClientPrefixIPv6SetsWhatCountsAsOneClient) {
    const std::string why = enter_own_network({"2001:db8:1::1/128", "2001:db8:1::2/128"});
    if (!why.empty()) GTEST_SKIP() << why;
    // With a prefix of 128 bits the whole address counts. The same pair of addresses that shares
    // one place in the test above now gets a place each.
    ASSERT_TRUE(server.start(site("Listen [::]:${PORT}\nMaxConnectionsPerClient 1\nClientPrefixIPv6 128\n")));
    const Fd holder = connect_to("2001:db8:1::1", server.port(), "2001:db8:1::1");
    ASSERT_TRUE(holder);
    ASSERT_TRUE(send_all(holder, "GET /who.txt HTTP/1.0\r\n"));
    ASSERT_TRUE(wait_until([&] { return server.connection_processes().size() == 1; }, kStartTimeout));
    EXPECT_EQ(status_at("2001:db8:1::1", server.port(), "2001:db8:1::2"), 200);
}

}  // namespace
}  // namespace dorv::e2e
