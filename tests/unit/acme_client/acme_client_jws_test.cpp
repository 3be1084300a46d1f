// The ACME client's signing glue, checked against what stands outside it:
// RFC 4648's base64 vectors, RFC 7638's thumbprint example, and OpenSSL's
// own verification of an ES256 signature turned back into DER.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "acme_csr.h"
#include "acme_jws.h"

namespace dv_acme_client {
namespace {

using nlohmann::json;

std::string from_base64url(const std::string& text) {
    std::string b64 = text;
    for (char& c : b64) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (b64.size() % 4 != 0) b64.push_back('=');
    std::string out(b64.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    if (n < 0) return "";
    // EVP_DecodeBlock counts the padding's bytes as zeros.
    out.resize(static_cast<std::size_t>(n) - (b64.size() - text.size()));
    return out;
}

// OpenSSL's own verdict on an ES256 signature (r||s, as JWS carries it).
bool openssl_verifies(EVP_PKEY* key, const std::string& data, const std::string& raw) {
    if (raw.size() != 64) return false;
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), ECDSA_SIG_free);
    BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr);
    BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr);
    if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) return false;
    unsigned char* der = nullptr;
    const int length = i2d_ECDSA_SIG(sig.get(), &der);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    const bool ok = length > 0 && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx.get(), der, static_cast<std::size_t>(length),
                                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    OPENSSL_free(der);
    return ok;
}

TEST(AcmeJws, Base64UrlFollowsRfc4648) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},         {"f", "Zg"},         {"fo", "Zm8"},           {"foo", "Zm9v"},
        {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "-_-_"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(base64url(bytes), text) << text;
}

TEST(AcmeJws, ThumbprintOfRfc7638sExample) {
    const json jwk = {
        {"kty", "RSA"},
        {"e", "AQAB"},
        {"n", "0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_BJECPebWKRXjBZCiFV4n3oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8awapJzKnqDKgw"},
    };
    EXPECT_EQ(thumbprint(jwk), "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
}

TEST(AcmeJws, TheJwkIsTheKeysPublicPoint) {
    const pkey_ptr key = new_p256_key();
    ASSERT_TRUE(key);
    const json jwk = public_jwk(key.get());
    ASSERT_TRUE(jwk.is_object());
    EXPECT_EQ(jwk.dump().substr(0, 30), R"({"crv":"P-256","kty":"EC","x":)");
    // The point as OpenSSL encodes it (0x04, x, y) holds the JWK's bytes.
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key.get(), &der);
    ASSERT_GT(length, 65);
    const std::string point(reinterpret_cast<char*>(der) + length - 65, 65);
    OPENSSL_free(der);
    EXPECT_EQ(point[0], '\x04');
    EXPECT_EQ(base64url(point.substr(1, 32)), jwk["x"]);
    EXPECT_EQ(base64url(point.substr(33, 32)), jwk["y"]);
    EXPECT_EQ(jwk["x"].get<std::string>().size(), 43u);
}

TEST(AcmeJws, OpenSslVerifiesTheFlattenedJws) {
    const pkey_ptr key = new_p256_key();
    ASSERT_TRUE(key);
    const json header = {{"alg", "ES256"}, {"nonce", "abc"}, {"url", "https://ca.test/new-order"}, {"kid", "k"}};
    for (const std::string& payload : {std::string(R"({"identifiers":[]})"), std::string()}) {
        SCOPED_TRACE(payload);
        const json jws = flattened_jws(key.get(), header, payload);
        ASSERT_TRUE(jws.is_object());
        EXPECT_EQ(jws["payload"], base64url(payload));
        EXPECT_EQ(json::parse(from_base64url(jws["protected"])), header);
        const std::string signature = from_base64url(jws["signature"]);
        EXPECT_EQ(signature.size(), 64u);
        const std::string signed_text = jws["protected"].get<std::string>() + "." + jws["payload"].get<std::string>();
        EXPECT_TRUE(openssl_verifies(key.get(), signed_text, signature));
        EXPECT_FALSE(openssl_verifies(key.get(), signed_text + "x", signature));
    }
}

TEST(AcmeJws, KeysRoundTripAndOnlyP256IsTaken) {
    const pkey_ptr made = new_p256_key();
    ASSERT_TRUE(made);
    const pkey_ptr back = key_from_pem(key_pem(made.get()));
    ASSERT_TRUE(back);
    EXPECT_EQ(public_jwk(made.get()), public_jwk(back.get()));
    const pkey_ptr p384(EVP_EC_gen("P-384"));
    EXPECT_FALSE(key_from_pem(key_pem(p384.get())));
    EXPECT_FALSE(key_from_pem("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
}

TEST(AcmeJws, TheCsrNamesTheHostAndIsSignedByItsKey) {
    const pkey_ptr key = new_p256_key();
    const std::optional<std::string> der = make_csr(key.get(), "www.example.org");
    ASSERT_TRUE(der);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
    std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der->size())),
                                                           X509_REQ_free);
    ASSERT_TRUE(req);
    EXPECT_EQ(X509_REQ_verify(req.get(), key.get()), 1);
    char cn[64] = "";
    X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(req.get()), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "www.example.org");
    STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(req.get());
    ASSERT_NE(extensions, nullptr);
    EXPECT_EQ(sk_X509_EXTENSION_num(extensions), 1);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(sk_X509_EXTENSION_value(extensions, 0))), NID_subject_alt_name);
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
}

}  // namespace
}  // namespace dv_acme_client
