// The CA's renewal information as the ACME client reads it: a
// certificate's identifier (the RFC's own example, and certificates made
// here), the suggested window, the time chosen in it, and when to ask
// again.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

#include "acme_jws.h"
#include "acme_renewal_info.h"
#include "pem_text.h"

namespace dv_acme_client {
namespace {

// The example of RFC 9773 section 4.1: the keyIdentifier of the
// certificate's Authority Key Identifier, its serial 0x87654321 (whose DER
// content octets have a leading zero byte), and the identifier.
const std::string kExampleKeyId("\x69\x88\x5b\x6b\x87\x46\x40\x41\xe1\xb3\x7b\x84\x7b\xa0\xae\x2c\xde\x01\xc8\xd4", 20);
const std::string kExampleSerial("\x00\x87\x65\x43\x21", 5);
constexpr const char* kExampleCertId = "aYhba4dGQEHhs3uEe6CuLN4ByNQ.AIdlQyE";

// A self-signed certificate with the serial `serial_hex` and, unless
// key_id is empty, an Authority Key Identifier of key_id; as PEM.
std::string certificate(const std::string& serial_hex, const std::string& key_id) {
    const pkey_ptr key = new_p256_key();
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    X509_set_version(cert.get(), 2);
    BIGNUM* number = nullptr;
    BN_hex2bn(&number, serial_hex.c_str());
    std::unique_ptr<BIGNUM, decltype(&BN_free)> owned(number, BN_free);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
    ASN1_TIME_set(X509_getm_notBefore(cert.get()), 1767225600);
    ASN1_TIME_set(X509_getm_notAfter(cert.get()), 1767225600 + 90L * 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    if (!key_id.empty()) {
        std::unique_ptr<AUTHORITY_KEYID, decltype(&AUTHORITY_KEYID_free)> akid(AUTHORITY_KEYID_new(),
                                                                             AUTHORITY_KEYID_free);
        akid->keyid = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(akid->keyid, reinterpret_cast<const unsigned char*>(key_id.data()),
                              static_cast<int>(key_id.size()));
        X509_add1_ext_i2d(cert.get(), NID_authority_key_identifier, akid.get(), 0, X509V3_ADD_DEFAULT);
    }
    X509_sign(cert.get(), key.get(), EVP_sha256());
    return dorv_test::pem_text(cert.get());
}

TEST(AcmeRenewalInfo, CertIdIsTheKeyIdentifierAndTheSerialsContentOctets) {
    EXPECT_EQ(cert_id(kExampleKeyId, kExampleSerial), kExampleCertId);
    // The same read from a certificate: the serial's high bit set needs
    // the leading zero byte of its DER encoding.
    EXPECT_EQ(cert_id_of(certificate("87654321", kExampleKeyId)), kExampleCertId);
    EXPECT_EQ(cert_id_of(certificate("0123", kExampleKeyId)), "aYhba4dGQEHhs3uEe6CuLN4ByNQ.ASM");
    EXPECT_EQ(cert_id_of(certificate("7f", "\x01\x02\x03")), "AQID.fw");
    // Without the extension the CA's certificate cannot be named.
    EXPECT_FALSE(cert_id_of(certificate("0123", "")));
    EXPECT_FALSE(cert_id_of("not a certificate"));
}

TEST(AcmeRenewalInfo, Rfc3339Times) {
    constexpr std::time_t kTime = 1735790400;  // 2025-01-02 04:00:00 UTC
    const struct {
        const char* text;
        std::optional<std::time_t> time;
    } cases[] = {
        {"2025-01-02T04:00:00Z", kTime},
        {"2025-01-02t04:00:00z", kTime},
        {"2025-01-02T04:00:00.123456789Z", kTime},
        {"2025-01-02T05:30:00+01:30", kTime},
        {"2025-01-01T23:00:00-05:00", kTime},
        {"2024-02-29T23:59:60Z", 1709251200},  // a leap day and a leap second
        {"2025-02-29T00:00:00Z", std::nullopt},
        {"2025-13-01T00:00:00Z", std::nullopt},
        {"2025-01-02T24:00:00Z", std::nullopt},
        {"2025-01-02T04:00:00", std::nullopt},  // no zone
        {"2025-01-02 04:00:00Z", std::nullopt},
        {"2025-01-02T04:00:00.Z", std::nullopt},
        {"2025-01-02T04:00:00Zjunk", std::nullopt},
        {"2025-01-02T04:00:00+1:00", std::nullopt},
        {"1735790400", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(rfc3339_time(c.text), c.time);
    }
}

TEST(AcmeRenewalInfo, TheSuggestedWindowIsReadOnlyWhenWhole) {
    constexpr std::time_t kStart = 1735790400;
    const std::optional<renewal_window> good = parse_renewal_info(
        R"({"suggestedWindow":{"start":"2025-01-02T04:00:00Z","end":"2025-01-03T04:00:00Z"},)"
        R"("explanationURL":"https://ca.test/why"})");
    ASSERT_TRUE(good);
    EXPECT_EQ(good->start, kStart);
    EXPECT_EQ(good->end, kStart + 24 * 3600);
    for (const char* broken : {
             R"({"suggestedWindow":{"start":"2025-01-03T04:00:00Z","end":"2025-01-02T04:00:00Z"}})",  // backwards
             R"({"suggestedWindow":{"start":"2025-01-02T04:00:00Z","end":"2025-01-02T04:00:00Z"}})",  // empty
             R"({"suggestedWindow":{"start":"2025-01-02T04:00:00Z"}})",
             R"({"suggestedWindow":{"start":1735790400,"end":1735876800}})",
             R"({"suggestedWindow":"soon"})",
             R"({"explanationURL":"https://ca.test/why"})",
             R"([1,2])",
             "not json",
             "",
         }) {
        SCOPED_TRACE(broken);
        EXPECT_FALSE(parse_renewal_info(broken));
    }
    // An answer past the bound is not read at all.
    const std::string padded = R"({"suggestedWindow":{"start":"2025-01-02T04:00:00Z","end":"2025-01-03T04:00:00Z"},"x":")" +
                               std::string(kMaxRenewalInfoBytes, 'x') + "\"}";
    EXPECT_FALSE(parse_renewal_info(padded));
}

TEST(AcmeRenewalInfo, TheTimeChosenInTheWindow) {
    const renewal_window window{1000, 1100};
    EXPECT_EQ(time_in_window(window, 0, 0), 1000);
    EXPECT_EQ(time_in_window(window, 0, 99), 1099);
    EXPECT_EQ(time_in_window(window, 0, 150), 1050);  // any random number lands inside
    EXPECT_EQ(time_in_window(window, 1060, 10), 1060);  // a past time: now
    EXPECT_EQ(time_in_window(window, 5000, 10), 5000);  // a past window: now
    // The CA's time stands, earlier or later than two thirds of the life,
    // up to five sixths of it.
    const validity v{0, 600};
    EXPECT_EQ(bounded_renewal_time(v, 10), 10);
    EXPECT_EQ(bounded_renewal_time(v, 450), 450);
    EXPECT_EQ(bounded_renewal_time(v, 10000), 500);
}

TEST(AcmeRenewalInfo, RetryAfterIsBoundedToAMinuteAndADay) {
    constexpr std::time_t kNow = 1735790400;  // 2025-01-02 04:00:00 UTC
    const struct {
        const char* retry_after;
        long delay;
    } cases[] = {
        {"3600", 3600},
        {"21600", 21600},
        {"1", kMinRenewalInfoRecheckSeconds},
        {"0", kMinRenewalInfoRecheckSeconds},
        {"999999", kMaxRenewalInfoRecheckSeconds},
        {"99999999999999999999999", kMaxRenewalInfoRecheckSeconds},
        {"Thu, 02 Jan 2025 06:00:00 GMT", 7200},
        {"Wed, 01 Jan 2025 06:00:00 GMT", kMinRenewalInfoRecheckSeconds},  // past
        {"Fri, 02 Jan 2026 06:00:00 GMT", kMaxRenewalInfoRecheckSeconds},
        {"", kDefaultRenewalInfoRecheckSeconds},
        {"-5", kDefaultRenewalInfoRecheckSeconds},
        {"soon", kDefaultRenewalInfoRecheckSeconds},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.retry_after);
        EXPECT_EQ(recheck_delay(c.retry_after, kNow), c.delay);
    }
}

}  // namespace
}  // namespace dv_acme_client
