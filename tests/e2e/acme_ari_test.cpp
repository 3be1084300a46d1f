// The CA's renewal information: pebble (started here on loopback, its
// certificates valid for years) behind a small server that adds
// "renewalInfo" to its directory and answers with the window the test
// sets. A window that has come renews at once, naming the old certificate
// as the CA knows it; one a month ahead is waited for; a broken one leaves
// the renewal at two thirds of the lifetime.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "ari_fake_support.h"
#include "dorv_harness.h"
#include "listen_support.h"
#include "pebble_support.h"

namespace dorv::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr milliseconds kObtainTimeout{60000};
constexpr milliseconds kShortWait{5000};

// "YYYY-MM-DD" of now + seconds, in UTC.
std::string day_in(long seconds) {
    const std::time_t when = std::time(nullptr) + seconds;
    std::tm tm{};
    gmtime_r(&when, &tm);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
    return text;
}

class AcmeAri : public ::testing::Test {
protected:
    void SetUp() override {
        http_port = free_port();
        tls_port = free_port();
        dir.write("a/name.txt", "a\n");
    }
    // Pebble, then the renewal information in front of it, then the
    // server asking for a.test through it.
    bool start(long start_in, long end_in) {
        if (!pebble.start(http_port)) {
            skipped = pebble.missing();
            why = pebble.why();
            return false;
        }
        if (!fake.start(pebble, start_in, end_in)) {
            skipped = fake.missing();
            why = fake.why();
            return false;
        }
        const std::string config = "Listen " + std::to_string(http_port) + "\nListenTLS " + std::to_string(tls_port) +
                                   "\nACMEDirectory " + fake.directory_url() + "\nACMECACertificate " +
                                   pebble.https_ca_path() +
                                   "\nACMEStorage ${DIR}/acme\n"
                                   "BeginVirtualHost a.test\nDocumentRoot ${DIR}/a\nBeginDirectory ${DIR}/a\n"
                                   "Allow all\nEndDirectory\nTLSCertificate acme\nEndVirtualHost\n";
        if (!server.start(config)) {
            why = "the server did not start: " + server.log();
            return false;
        }
        return true;
    }
    std::string certificate() const {
        return dir.read("acme/127.0.0.1_" + std::to_string(fake.port()) + "-dir/a.test.crt");
    }
    // The certificate served for a.test, once it is `fingerprint`.
    bool serves(const std::string& fingerprint) {
        return wait_until([&] { return served_fingerprint(tls_port, "a.test") == fingerprint; }, kObtainTimeout);
    }

    TempDir dir;
    Pebble pebble{dir};
    AriFake fake{dir};
    DorvServer server{dir};
    int http_port = 0;
    int tls_port = 0;
    bool skipped = false;
    std::string why;
};

#define START(...)                                \
    do {                                          \
        if (!start(__VA_ARGS__)) {                \
            if (skipped) GTEST_SKIP() << why;     \
            FAIL() << why;                        \
        }                                         \
    } while (0)

TEST_F(AcmeAri, AWindowThatHasComeRenewsAtOnceAndNamesTheOldCertificate) {
    // The window opens a few seconds after the question: time enough to
    // see the first certificate served.
    START(4, 5);
    ASSERT_TRUE(server.wait_for_log("ACME: Obtained a certificate for a.test", kObtainTimeout)) << server.log();
    const std::string first = certificate();
    const std::string first_id = expected_cert_id(first);
    ASSERT_FALSE(first_id.empty()) << first;
    EXPECT_TRUE(serves(pem_fingerprint(first))) << server.log();

    // Pebble's certificate lives for years; the CA's window, not two
    // thirds of that, sets the renewal.
    ASSERT_TRUE(server.wait_for_log("ACME: The CA asks for a.test to be renewed from " + day_in(0), kObtainTimeout))
        << server.log();
    ASSERT_TRUE(wait_until([&] { return count_of(server.log(), "ACME: Obtained a certificate for a.test") == 2; },
                           kObtainTimeout))
        << server.log();
    const std::string second = certificate();
    EXPECT_NE(pem_fingerprint(second), pem_fingerprint(first));
    EXPECT_TRUE(serves(pem_fingerprint(second))) << server.log();

    // The first certificate was asked about by its own identifier, the new
    // one at once after it was obtained; its window is a month ahead, and
    // nothing more is ordered.
    ASSERT_TRUE(wait_until([&] { return fake.asked().size() >= 2; }, kObtainTimeout)) << server.log();
    EXPECT_THAT(fake.asked(), ElementsAre(first_id, expected_cert_id(second)));
    ASSERT_TRUE(server.wait_for_log("ACME: The CA asks for a.test to be renewed from " + day_in(30 * 24 * 3600),
                                    kObtainTimeout))
        << server.log();
    EXPECT_EQ(count_of(server.log(), "ACME: Obtained a certificate for a.test"), 2u) << server.log();
    EXPECT_THAT(server.log(), Not(HasSubstr("ACME: Could not")));
    EXPECT_THAT(server.log(), Not(HasSubstr("refused the order")));
}

TEST_F(AcmeAri, AWindowAMonthAheadIsWaitedFor) {
    constexpr long kMonth = 30L * 24 * 3600;
    START(kMonth, kMonth + 3600);
    ASSERT_TRUE(server.wait_for_log("ACME: Obtained a certificate for a.test", kObtainTimeout)) << server.log();
    ASSERT_TRUE(server.wait_for_log("ACME: The CA asks for a.test to be renewed from " + day_in(kMonth), kObtainTimeout))
        << server.log();
    EXPECT_THAT(server.log(), HasSubstr("; renewing it from " + day_in(kMonth)));
    EXPECT_THAT(fake.asked(), ElementsAre(expected_cert_id(certificate())));
    // A few seconds later: no second order, no second question.
    ::usleep(static_cast<useconds_t>(std::chrono::duration_cast<std::chrono::microseconds>(kShortWait).count()));
    EXPECT_EQ(count_of(server.log(), "ACME: Obtained a certificate for a.test"), 1u) << server.log();
    EXPECT_EQ(fake.asked().size(), 1u);
}

TEST_F(AcmeAri, AWindowThatDoesNotReadLeavesTwoThirdsOfTheLifetime) {
    // The window ends before it starts.
    START(3600, 60);
    ASSERT_TRUE(server.wait_for_log("ACME: Obtained a certificate for a.test", kObtainTimeout)) << server.log();
    ASSERT_TRUE(server.wait_for_log("ACME: Could not read the CA's renewal information for a.test (no window that "
                                    "reads in the answer); renewing it from ",
                                    kObtainTimeout))
        << server.log();
    ::usleep(static_cast<useconds_t>(std::chrono::duration_cast<std::chrono::microseconds>(kShortWait).count()));
    EXPECT_EQ(count_of(server.log(), "ACME: Obtained a certificate for a.test"), 1u) << server.log();
    EXPECT_EQ(count_of(server.log(), "ACME: Could not read the CA's renewal information"), 1u) << server.log();
    EXPECT_THAT(server.log(), Not(HasSubstr("The CA asks for")));
    EXPECT_EQ(fake.asked().size(), 1u);
}

}  // namespace
}  // namespace dorv::e2e
