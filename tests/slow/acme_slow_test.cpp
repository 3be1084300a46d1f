// Certificates by ACME over time, against Debian's pebble with short-lived
// certificates: a renewal is served without a restart while a request
// over the old certificate goes on to its end, and failures (the CA
// unreachable, a bad directory URL, a challenge that fails, the CA gone at
// renewal) keep plain HTTP and any existing certificate serving, logged,
// and tried again with a growing delay.
#include <gmock/gmock.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "../package/pkg_support.h"
#include "dorv_harness.h"
#include "listen_support.h"
#include "pebble_support.h"

namespace dorv::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr milliseconds kObtainTimeout{60000};

std::string acme_config(int http_port, int tls_port, const std::string& directory, const std::string& ca) {
    return "Listen " + std::to_string(http_port) + "\nListenTLS " + std::to_string(tls_port) +
           "\nDocumentRoot ${DIR}/www\nBeginDirectory ${DIR}/www\nAllow all\nEndDirectory\n"
           "ACMEDirectory " + directory + "\nACMECACertificate " + ca +
           "\nACMEStorage ${DIR}/acme\nACMERetryDelay 1\n"
           "BeginVirtualHost a.test\nDocumentRoot ${DIR}/www\nTLSCertificate acme\nEndVirtualHost\n";
}

// A TLS connection of the test's own, to a.test on 127.0.0.1:port, that
// trusts only `issuer`: its handshake first, its request later.
class SlowClient {
public:
    SlowClient(int port, const std::string& issuer) : sock_(connect_loopback(port)) {
        if (!ctx_ || !sock_ || SSL_CTX_load_verify_locations(ctx_.get(), issuer.c_str(), nullptr) != 1) return;
        SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
        ssl_.reset(SSL_new(ctx_.get()));
        SSL_set_tlsext_host_name(ssl_.get(), "a.test");
        SSL_set1_host(ssl_.get(), "a.test");
        SSL_set_fd(ssl_.get(), sock_.get());
        connected_ = SSL_connect(ssl_.get()) == 1;
    }
    bool connected() const { return connected_; }
    bool send(std::string_view bytes) {
        return SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
    }
    std::string read_all() {
        std::string out;
        char buffer[4096];
        for (int n; (n = SSL_read(ssl_.get(), buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
        return out;
    }
    // The SHA-256 fingerprint of the certificate the handshake showed, as
    // served_fingerprint writes it.
    std::string fingerprint() const {
        std::unique_ptr<X509, decltype(&X509_free)> cert(SSL_get1_peer_certificate(ssl_.get()), X509_free);
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (!cert || X509_digest(cert.get(), EVP_sha256(), md, &length) != 1) return "";
        std::string out = "sha256 Fingerprint=";
        for (unsigned int i = 0; i < length; ++i) {
            char hex[4];
            std::snprintf(hex, sizeof hex, i + 1 < length ? "%02X:" : "%02X\n", md[i]);
            out += hex;
        }
        return out;
    }

private:
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_{SSL_CTX_new(TLS_client_method()), SSL_CTX_free};
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, SSL_free};
    Fd sock_;
    bool connected_ = false;
};

TEST(AcmeSlow, RenewalIsServedWithoutARestartAndAConnectionInProgressGoesOn) {
    TempDir dir;
    dir.write("www/name.txt", "top\n");
    const int http_port = free_port(), tls_port = free_port();
    Pebble pebble(dir);
    START_PEBBLE(pebble, http_port, 30);
    DorvServer server(dir);
    ASSERT_TRUE(server.start(acme_config(http_port, tls_port, pebble.directory_url(), pebble.https_ca_path())));
    ASSERT_TRUE(server.wait_for_log("Reloaded the configuration", kObtainTimeout)) << server.log();
    const std::string issuer = pebble.issuer_path();
    ASSERT_FALSE(issuer.empty());
    const std::string first = served_fingerprint(tls_port, "a.test");
    ASSERT_FALSE(first.empty());

    // A connection on the first certificate whose request is still coming
    // in, a byte at a time, when the renewal's reload comes.
    SlowClient slow(tls_port, issuer);
    ASSERT_TRUE(slow.connected());
    EXPECT_EQ(slow.fingerprint(), first);
    ASSERT_TRUE(slow.send("GET /name.txt HTTP/1.1\r\nHost: a.test\r\nX-Slow: "));
    const bool renewed = pkg::wait_until(
        [&] {
            std::this_thread::sleep_for(500ms);
            return slow.send("a") && count_of(server.log(), "Reloaded the configuration") >= 2;
        },
        kObtainTimeout);
    ASSERT_TRUE(renewed) << server.log();
    EXPECT_EQ(count_of(server.log(), "ACME: Obtained a certificate for a.test"), 2u) << server.log();
    EXPECT_EQ(count_of(server.log(), "ACME: Could not"), 0u) << server.log();

    // New connections get the new certificate; the one in progress is
    // answered in full.
    const std::string second = served_fingerprint(tls_port, "a.test");
    EXPECT_FALSE(second.empty());
    EXPECT_NE(second, first);
    ASSERT_TRUE(slow.send("\r\nConnection: close\r\n\r\n"));
    const Response answer = parse_response(slow.read_all());
    EXPECT_EQ(answer.status(), 200);
    EXPECT_EQ(answer.body, "top\n");
    EXPECT_TRUE(server.running());
}

TEST(AcmeSlow, FailuresAreLoggedAndTriedAgainWhilePlainHttpServes) {
    struct Case {
        const char* what;
        bool pebble;
        bool challenge_reaches_server;
        const char* directory_path;
        const char* reason;
    };
    const Case cases[] = {
        {"the CA unreachable", false, true, "/dir", "could not be read (Couldn't connect to server)"},
        {"a bad directory URL", true, true, "/no-such-directory", "could not be read (HTTP 404: 404 page not found)"},
        {"a challenge that fails", true, false, "/dir", "the http-01 challenge for a.test failed (urn:ietf:params:acme:error:connection"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        dir.write("www/name.txt", "top\n");
        const int http_port = free_port(), tls_port = free_port();
        Pebble pebble(dir);
        std::string directory = "https://127.0.0.1:" + std::to_string(free_port()) + c.directory_path;
        if (c.pebble) {
            START_PEBBLE(pebble, c.challenge_reaches_server ? http_port : free_port());
            directory = "https://127.0.0.1:" + std::to_string(pebble.acme_port()) + c.directory_path;
        } else {
            // Only pebble's certificate, for ACMECACertificate.
            START_PEBBLE(pebble, http_port);
            pebble.stop();
        }
        DorvServer server(dir);
        ASSERT_TRUE(server.start(acme_config(http_port, tls_port, directory, pebble.https_ca_path())));
        // Each attempt logged with why, then the delay, doubling.
        for (const char* delay : {"; trying again in 1 s", "; trying again in 2 s", "; trying again in 4 s"}) {
            const auto logged = [&] {
                for (const std::string& line : lines_of(server.log())) {
                    if (line.find(c.reason) != std::string::npos && line.size() > std::strlen(delay) &&
                        line.compare(line.size() - std::strlen(delay), std::string::npos, delay) == 0)
                        return true;
                }
                return false;
            };
            EXPECT_TRUE(pkg::wait_until(logged, kObtainTimeout)) << delay << "\n" << server.log();
        }
        EXPECT_THAT(server.log(), HasSubstr("ACME: Could not obtain a certificate for a.test: "));
        const Response plain = parse_response(fetch(http_port, make_request("GET", "/name.txt", {{"Host", "a.test"}})));
        EXPECT_EQ(plain.status(), 200);
        EXPECT_EQ(plain.body, "top\n");
    }
}

TEST(AcmeSlow, AnExpiredCertificateKeepsServingWhileTheCaIsGone) {
    TempDir dir;
    dir.write("www/name.txt", "top\n");
    const int http_port = free_port(), tls_port = free_port();
    Pebble pebble(dir);
    constexpr long kLifetime = 15;
    START_PEBBLE(pebble, http_port, kLifetime);
    DorvServer server(dir);
    ASSERT_TRUE(server.start(acme_config(http_port, tls_port, pebble.directory_url(), pebble.https_ca_path())));
    ASSERT_TRUE(server.wait_for_log("Reloaded the configuration", kObtainTimeout)) << server.log();
    const std::string served = served_fingerprint(tls_port, "a.test");
    ASSERT_FALSE(served.empty());
    pebble.stop();

    ASSERT_TRUE(server.wait_for_log("; trying again in 2 s", kObtainTimeout)) << server.log();
    // Past the end of its lifetime, the certificate is still the one served.
    std::this_thread::sleep_for(std::chrono::seconds(kLifetime));
    EXPECT_EQ(served_fingerprint(tls_port, "a.test"), served);
    const ProcessResult got = curl({"-k", "--resolve", "a.test:" + std::to_string(tls_port) + ":127.0.0.1",
                                    "https://a.test:" + std::to_string(tls_port) + "/name.txt"});
    EXPECT_EQ(got.out, "top\n") << got.err;
    EXPECT_THAT(server.log(), HasSubstr("ACME: Could not obtain a certificate for a.test: no answer from the CA ("));
}

}  // namespace
}  // namespace dorv::e2e
