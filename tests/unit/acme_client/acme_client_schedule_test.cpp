// When the ACME client asks: renewal at two thirds of a certificate's
// lifetime, read from the certificate itself, and the doubling retry delay.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "acme_jws.h"
#include "acme_schedule.h"
#include "pem_text.h"

namespace dv_acme_client {
namespace {

// A self-signed certificate valid from not_before for `seconds`, as PEM.
std::string certificate(std::time_t not_before, long seconds) {
    const pkey_ptr key = new_p256_key();
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    X509_set_version(cert.get(), 2);
    ASN1_TIME_set(X509_getm_notBefore(cert.get()), not_before);
    ASN1_TIME_set(X509_getm_notAfter(cert.get()), not_before + seconds);
    X509_set_pubkey(cert.get(), key.get());
    X509_sign(cert.get(), key.get(), EVP_sha256());
    return dorv_test::pem_text(cert.get());
}

TEST(AcmeSchedule, RenewalAtTwoThirdsOfTheCertificatesOwnLifetime) {
    constexpr std::time_t kStart = 1767225600;  // 2026-01-01 00:00:00 UTC
    struct Case {
        long lifetime;
        long renew_after;
    };
    const Case cases[] = {
        {90L * 24 * 3600, 60L * 24 * 3600},  // Let's Encrypt's 90 days: at 60
        {6L * 24 * 3600, 4L * 24 * 3600},    // short-lived: at 4 days
        {30, 20},                            // a test CA's 30 s
        {0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lifetime);
        const std::optional<validity> v = certificate_validity(certificate(kStart, c.lifetime));
        ASSERT_TRUE(v);
        EXPECT_EQ(v->not_before, kStart);
        EXPECT_EQ(v->not_after, kStart + c.lifetime);
        EXPECT_EQ(renewal_time(*v), kStart + c.renew_after);
    }
    EXPECT_FALSE(certificate_validity("not a certificate"));
    EXPECT_FALSE(certificate_validity(""));
}

TEST(AcmeSchedule, RetryDelayDoublesUpToADay) {
    const struct {
        long first;
        int failures;
        long delay;
    } cases[] = {
        {60, 1, 60}, {60, 2, 120}, {60, 3, 240}, {60, 11, 61440}, {60, 12, 86400}, {60, 1000, 86400},
        {1, 1, 1},   {1, 4, 8},    {0, 1, 1},    {86400, 2, 86400},
    };
    for (const auto& c : cases) EXPECT_EQ(retry_delay(c.first, c.failures), c.delay) << c.first << " " << c.failures;
}

}  // namespace
}  // namespace dv_acme_client
