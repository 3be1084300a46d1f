// TLS under hostile clients and a scanner: a ClientHello cut short and one
// trickled a byte a second are closed within the server's time limits,
// 1,000 handshakes begun at once stay within the cap on connection
// processes, and testssl.sh finds no old protocol, no weak cipher and no
// vulnerability.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../package/pkg_support.h"
#include "dorv_harness.h"
#include "hostile_support.h"
#include "tls_support.h"

namespace dorv::e2e::hostile {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The server's limits for a handshake: each wait, and the whole.
constexpr auto kSilence = 5s;
constexpr auto kDeadline = 30s;
constexpr auto kSlack = 15s;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

class TlsSlow : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ca.ok()) GTEST_SKIP() << ca.why();
        ASSERT_TRUE(ca.leaf("a.test")) << ca.why();
        ASSERT_TRUE(ca.leaf("b.test", KeyKind::rsa)) << ca.why();
        dir.write("www/a.txt", "alpha\n");
    }
    std::string config(const std::string& extra = "") const {
        return "ListenTLS ${PORT}\nDocumentRoot ${DIR}/www\nBeginDirectory ${DIR}/www\nAllow all\nEndDirectory\n" +
               ca.lines("a.test") + "BeginVirtualHost b.test\n" + ca.lines("b.test") + "EndVirtualHost\n" + extra;
    }
    bool serves() {
        TlsOptions options;
        options.sni = "a.test";
        const TlsReply r = tls_round_trip(server.port(), ca, "GET /a.txt HTTP/1.0\r\n\r\n", options);
        return parse_response(r.bytes).body == "alpha\n";
    }

    TempDir dir;
    TestCa ca{dir};
    DorvServer server{dir};
};

TEST_F(TlsSlow, AClientHelloCutShortIsClosedAfterTheSilenceLimit) {
    ASSERT_TRUE(server.start(config(), {}, false));
    const std::string hello = client_hello("a.test");
    Fd sock = connect_loopback(server.port());
    ASSERT_TRUE(send_all(sock, hello.substr(0, hello.size() / 2)));
    const auto start = Clock::now();
    const RawReply r = read_until_close(sock, kSilence + kSlack);
    const double after = seconds_since(start);
    RecordProperty("closed_after_s", std::to_string(after));
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.bytes, "");
    EXPECT_GT(after, 4.0);
    EXPECT_TRUE(wait_for_children(server.pid(), 0, kSlack).empty());
    EXPECT_TRUE(serves());
}

TEST_F(TlsSlow, AHandshakeTrickledAByteASecondIsCutOffAtTheDeadline) {
    ASSERT_TRUE(server.start(config(), {}, false));
    const std::string hello = client_hello("a.test");
    Fd sock = connect_loopback(server.port());
    const auto start = Clock::now();
    bool closed = false;
    for (std::size_t i = 0; i < hello.size() && seconds_since(start) < 60; ++i) {
        if (!send_all(sock, std::string_view(&hello[i], 1))) {
            closed = true;
            break;
        }
        if (read_until_close(sock, 1s).closed) {
            closed = true;
            break;
        }
    }
    const double after = seconds_since(start);
    RecordProperty("cut_off_after_s", std::to_string(after));
    EXPECT_TRUE(closed);
    EXPECT_GT(after, std::chrono::duration<double>(kDeadline).count() - 2);
    EXPECT_LT(after, std::chrono::duration<double>(kDeadline + kSlack).count());
    EXPECT_TRUE(wait_for_children(server.pid(), 0, kSlack).empty());
}

TEST_F(TlsSlow, AThousandHandshakesAtOnceStayWithinTheCap) {
    constexpr int kClients = 1000;
    constexpr std::size_t kCap = 200;
    ASSERT_TRUE(server.start(config("MaxConnections 200\nMaxConnectionsPerClient 0\n"), {}, false));
    const std::string hello = client_hello("a.test");
    std::vector<Fd> socks;
    std::size_t most = 0;
    for (int i = 0; i < kClients; ++i) {
        Fd sock = connect_loopback(server.port());
        if (!sock) break;
        (void)send_all(sock, hello);
        socks.push_back(std::move(sock));
        if (i % 50 == 0) most = std::max(most, children_of(server.pid()).size());
    }
    ASSERT_EQ(socks.size(), static_cast<std::size_t>(kClients));
    const auto settle = Clock::now() + 3s;
    while (Clock::now() < settle) {
        most = std::max(most, children_of(server.pid()).size());
        std::this_thread::sleep_for(100ms);
    }
    RecordProperty("most_connection_processes", std::to_string(most));
    EXPECT_LE(most, kCap);
    EXPECT_GT(most, kCap / 2) << "the handshakes were not served at once";
    socks.clear();
    EXPECT_TRUE(wait_for_children(server.pid(), 0, kSilence + kSlack).empty());
    EXPECT_TRUE(serves());
}

// testssl.sh against the ECDSA and the RSA host: protocols, cipher
// categories, server defaults and vulnerabilities. The test CA's
// certificates are what it would call untrusted; only they are left out.
TEST_F(TlsSlow, TestsslFindsNoOldProtocolNoWeakCipherAndNoVulnerability) {
    const auto testssl = pkg::find_program("testssl");
    if (!testssl) GTEST_SKIP() << "testssl is not installed (Debian package testssl.sh)";
    // The scanner is one client that opens many connections at once: the
    // per-client cap would close some of them before their handshake.
    ASSERT_TRUE(server.start(config("MaxConnectionsPerClient 0\n"), {}, false));
    // One finding per object: "id", "severity" and "finding" in order.
    const std::regex entry(R"re("id"\s*:\s*"([^"]+)"[^}]*?"severity"\s*:\s*"([^"]+)"[^}]*?"finding"\s*:\s*"([^"]*)")re");
    for (const std::string host : {"a.test", "b.test"}) {
        SCOPED_TRACE(host);
        const std::string json = dir / (host + ".json");
        std::map<std::string, std::pair<std::string, std::string>> found;
        // A check that testssl could not make says nothing of the server:
        // its session-ticket check reads the ticket with an s_client that
        // ends at the end of its input, and on a busy machine that end can
        // come before the ticket does. Such a scan is made once more.
        constexpr int kScans = 2;
        for (int scan = 0; scan < kScans; ++scan) {
            ::unlink(json.c_str());
            RunOptions options;
            options.timeout = 300s;
            const ProcessResult r = run_process(*testssl,
                                                {*testssl, "--quiet", "--color", "0", "--warnings", "off", "--jsonfile",
                                                 json, "--ip", "127.0.0.1", "-p", "-s", "-U", "-S",
                                                 "https://" + host + ":" + std::to_string(server.port())},
                                                options);
            ASSERT_FALSE(r.timed_out);
            const std::string text = dir.read(host + ".json");
            ASSERT_FALSE(text.empty()) << r.out << r.err;
            found.clear();
            for (auto it = std::sregex_iterator(text.begin(), text.end(), entry); it != std::sregex_iterator(); ++it)
                found[(*it)[1]] = {(*it)[2], (*it)[3]};
            ASSERT_GT(found.size(), 30U) << text;
            const bool unchecked = std::any_of(found.begin(), found.end(), [](const auto& f) {
                return f.second.second.find("connect problem") != std::string::npos;
            });
            if (!unchecked) break;
        }
        for (const char* id : {"SSLv2", "SSLv3", "TLS1", "TLS1_1", "cipherlist_NULL", "cipherlist_aNULL",
                               "cipherlist_EXPORT", "cipherlist_LOW", "cipherlist_3DES_IDEA", "cipherlist_AVERAGE"}) {
            ASSERT_TRUE(found.count(id)) << id;
            EXPECT_EQ(found[id].second, "not offered") << id;
        }
        EXPECT_THAT(found["TLS1_2"].second, ::testing::StartsWith("offered"));
        EXPECT_THAT(found["TLS1_3"].second, ::testing::StartsWith("offered"));
        for (const char* id : {"heartbleed", "CCS", "ticketbleed", "ROBOT", "secure_client_renego", "CRIME_TLS",
                               "POODLE_SSL", "SWEET32", "FREAK", "DROWN", "LOGJAM", "BEAST", "LUCKY13", "RC4"}) {
            ASSERT_TRUE(found.count(id)) << id;
            EXPECT_THAT(found[id].second, ::testing::HasSubstr("not vulnerable")) << id;
        }
        const std::set<std::string> fine = {"OK", "INFO", "LOW"};
        for (const auto& [id, what] : found) {
            if (id.rfind("cert", 0) == 0 || id == "DNS_CAArecord") continue;  // the test CA's certificate
            EXPECT_TRUE(fine.count(what.first)) << id << ": " << what.first << " " << what.second;
        }
    }
}

}  // namespace
}  // namespace dorv::e2e::hostile
