// The TLS directives: the port slots of ListenTLS, certificates and keys
// read and checked at their line, the settings and their fall-back on the
// top level, the refusals with their line-numbered messages, and the
// warnings that are written in every logging mode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "cm_log.h"
#include "config_test_support.h"
#include "dv_config.h"
#include "tls_config.h"
#include "tls_context.h"
#include "tls_test_support.h"

using dorv_test::log_line;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

class TlsConfig : public ::testing::Test {
protected:
    void SetUp() override {
        dv_config_init();
        pki.leaf("top.test");
        pki.leaf("a.test", dorv_test::key_kind::rsa);
    }
    void TearDown() override { dv_config_init(); }

    int read(const std::string& text) { return dv_config_read(dir.write("main.conf", text).c_str()); }
    std::string cert(const std::string& name) const { return pki.cert_path(name); }
    std::string key(const std::string& name) const { return pki.key_path(name); }
    std::string pair(const std::string& name) const {
        return "TLSCertificate " + cert(name) + "\nTLSCertificateKey " + key(name) + "\n";
    }

    dorv_test::TempDir dir;
    dorv_test::TestPki pki{dir.path()};
    dorv_test::LogCapture log;
};

TEST_F(TlsConfig, ListenTlsSetsTheFlagAndEachHostGetsItsCertificate) {
    ASSERT_EQ(read("Listen 8080\nListenTLS 8443 443\n" + pair("top.test") +
                   "BeginVirtualHost a.test\n" + pair("a.test") + "EndVirtualHost\n"
                   "BeginVirtualHost b.test\nEndVirtualHost\n"),
              0)
        << log.text();
    EXPECT_EQ(config.ports[0], 8080U);
    EXPECT_EQ(config.ports[1], (uint64_t{1} << 32) | 8443U);
    EXPECT_EQ(config.ports[2], (uint64_t{1} << 32) | 443U);
    EXPECT_EQ(config.ports[3], DV_PORT_EMPTY);
    EXPECT_THAT(log.text(), HasSubstr(log_line("Config", "Going to listen at port 8080")));
    EXPECT_THAT(log.text(), HasSubstr(log_line("Config", "Going to listen at port 8443 (TLS)")));

    ASSERT_TRUE(dv_tls::have_contexts());
    SSL_CTX* top = dv_tls::context_for(&config.root);
    SSL_CTX* a = dv_tls::context_for(&config.vhosts[0]);
    ASSERT_NE(top, nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_NE(a, top);
    EXPECT_EQ(dv_tls::context_for(&config.vhosts[1]), top) << "a host without its own certificate takes the top level's";
}

TEST_F(TlsConfig, ListenTlsTakesTheAddressFormsOfListen) {
    ASSERT_EQ(read("ListenTLS 127.0.0.1:8443 [::1]:9443\n" + pair("top.test")), 0) << log.text();
    EXPECT_EQ(config.ports[0], (uint64_t{1} << 32) | 8443U);
    EXPECT_EQ(config.ports[1], (uint64_t{1} << 32) | 9443U);
    EXPECT_THAT(log.text(), HasSubstr("Going to listen at port 8443 on 127.0.0.1 (TLS)"));
    EXPECT_THAT(log.text(), HasSubstr("Going to listen at port 9443 on [::1] (TLS)"));
    dv_config_init();
    EXPECT_EQ(read("ListenTLS 1.2.3:443\n"), 1);
}

TEST_F(TlsConfig, WithoutListenTlsNothingIsBuilt) {
    ASSERT_EQ(read("Listen 8080\n" + pair("top.test")), 0) << log.text();
    EXPECT_FALSE(dv_tls::have_contexts());
    EXPECT_EQ(config.ports[0], 8080U);
}

TEST_F(TlsConfig, HostSettingsFallBackOnTheTopLevel) {
    ASSERT_EQ(read("ListenTLS 8443\n" + pair("top.test") +
                   "StrictTransportSecurity max-age=63072000; includeSubDomains\n"
                   "BeginVirtualHost a.test\nRedirectToHTTPS on\nStrictTransportSecurity \"max-age=60\"\nEndVirtualHost\n"
                   "BeginVirtualHost b.test\nEndVirtualHost\n"),
              0)
        << log.text();
    EXPECT_FALSE(dv_tls::redirects_to_https(&config.root));
    EXPECT_TRUE(dv_tls::redirects_to_https(&config.vhosts[0]));
    EXPECT_FALSE(dv_tls::redirects_to_https(&config.vhosts[1]));
    EXPECT_STREQ(dv_tls::strict_transport_security(&config.root), "max-age=63072000; includeSubDomains");
    EXPECT_STREQ(dv_tls::strict_transport_security(&config.vhosts[0]), "max-age=60");
    EXPECT_STREQ(dv_tls::strict_transport_security(&config.vhosts[1]), "max-age=63072000; includeSubDomains");

    dv_config_init();
    ASSERT_EQ(read("Listen 80\n"), 0);
    EXPECT_EQ(dv_tls::strict_transport_security(&config.root), nullptr);
    EXPECT_FALSE(dv_tls::redirects_to_https(&config.root));
}

TEST_F(TlsConfig, RefusalsNameTheFileAndTheLine) {
    dir.write("empty.pem", "not a certificate\n");
    const std::string encrypted = dir.path() + "/encrypted.key";
    {
        dorv_test::pkey_ptr k = dorv_test::make_key(dorv_test::key_kind::ecdsa);
        FILE* f = std::fopen(encrypted.c_str(), "w");
        PEM_write_PrivateKey(f, k.get(), EVP_aes_128_cbc(), nullptr, 0, nullptr, const_cast<char*>("secret"));
        std::fclose(f);
    }
    const std::string missing = dir.path() + "/missing.crt";
    struct Case {
        std::string config;
        std::string message;
    };
    const Case cases[] = {
        {"ListenTLS 8443\nTLSCertificate " + missing + "\n",
         "Could not open the certificate " + missing + " at line 2: No such file or directory"},
        {"TLSCertificateKey " + missing + "\n", "Could not open the key " + missing + " at line 1: No such file or directory"},
        {"TLSCertificate " + dir.path() + "/empty.pem\n", "No certificate in " + dir.path() + "/empty.pem at line 1"},
        {"TLSCertificate " + key("top.test") + "\n", "No certificate in " + key("top.test") + " at line 1"},
        {"TLSCertificateKey " + cert("top.test") + "\n", "No usable private key in " + cert("top.test") + " at line 1"},
        {"TLSCertificateKey " + encrypted + "\n", "No usable private key in " + encrypted + " at line 1"},
        {"TLSCertificate " + cert("top.test") + "\n\nTLSCertificateKey " + key("a.test") + "\n",
         "The key " + key("a.test") + " does not match the certificate " + cert("top.test") + " at line 3"},
        {"TLSCertificateKey " + key("a.test") + "\nTLSCertificate " + cert("top.test") + "\n",
         "The key " + key("a.test") + " does not match the certificate " + cert("top.test") + " at line 2"},
        {"Listen 80\nListenTLS 8443\n", "No certificate for ListenTLS at line 2"},
        {"ListenTLS 8443\nBeginVirtualHost a.test\nTLSCertificate " + cert("a.test") + "\nEndVirtualHost\n",
         "The certificate " + cert("a.test") + " at line 3 has no TLSCertificateKey"},
        {"TLSCertificateKey " + key("a.test") + "\n", "The key " + key("a.test") + " at line 1 has no TLSCertificate"},
        {"ListenTLS\n", "Missing port at line 1"},
        {"TLSCertificate\n", "Missing path at line 1"},
        {"TLSProtocols\n", "Missing protocol at line 1"},
        {"TLSProtocols TLSv1.2 SSLv3\n", "Unknown TLS protocol SSLv3 at line 1"},
        {"TLSProtocols TLSv1.1\n", "Unknown TLS protocol TLSv1.1 at line 1"},
        {"BeginVirtualHost a.test\nTLSProtocols TLSv1.3\n", "Not allowed in a virtual host section at line 2"},
        {"BeginVirtualHost a.test\nTLSCiphers ECDHE-RSA-AES128-GCM-SHA256\n", "Not allowed in a virtual host section at line 2"},
        {"TLSCiphers NO-SUCH-CIPHER\n", "No usable cipher at line 1"},
        {"TLSCipherSuites TLS_NO_SUCH_SUITE\n", "No usable cipher suite at line 1"},
        {"RedirectToHTTPS\n", "Missing on or off at line 1"},
        {"RedirectToHTTPS yes\n", "Neither on nor off at line 1"},
        {"StrictTransportSecurity\n", "Missing value at line 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        dv_config_init();
        const std::string before = log.text();
        EXPECT_EQ(read(c.config), 1);
        EXPECT_EQ(log.text().substr(before.size()).find(log_line("Config", c.message)) != std::string::npos, true)
            << log.text().substr(before.size());
        EXPECT_FALSE(dv_tls::have_contexts());
    }
}

TEST_F(TlsConfig, ProtocolsAndCiphersReachTheContexts) {
    ASSERT_EQ(read("ListenTLS 8443\n" + pair("top.test") + "TLSProtocols tlsv1.3\n"), 0) << log.text();
    SSL_CTX* ctx = dv_tls::context_for(&config.root);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_3_VERSION);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_3_VERSION);
    EXPECT_NE(SSL_CTX_get_options(ctx) & SSL_OP_NO_COMPRESSION, 0U);
    EXPECT_NE(SSL_CTX_get_options(ctx) & SSL_OP_NO_RENEGOTIATION, 0U);

    dv_config_init();
    ASSERT_EQ(read("ListenTLS 8443\n" + pair("top.test")), 0) << log.text();
    ctx = dv_tls::context_for(&config.root);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_3_VERSION);
    // TLS 1.2: ECDHE with AEAD ciphers only.
    STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
        const SSL_CIPHER* c = sk_SSL_CIPHER_value(ciphers, i);
        SCOPED_TRACE(SSL_CIPHER_get_name(c));
        EXPECT_TRUE(SSL_CIPHER_is_aead(c));
        const bool tls13 = SSL_CIPHER_get_kx_nid(c) == NID_kx_any;
        if (!tls13) {
            EXPECT_EQ(SSL_CIPHER_get_kx_nid(c), NID_kx_ecdhe);
        }
    }
}

TEST_F(TlsConfig, ExpiredCertificatesAndOpenKeysAreWarnedOfInEveryMode) {
    pki.leaf("old.test", dorv_test::key_kind::ecdsa, -1);
    chmod(key("a.test").c_str(), 0644);
    cm_do_log = false;
    ASSERT_EQ(read("ListenTLS 8443\nTLSCertificate " + cert("old.test") + "\nTLSCertificateKey " + key("old.test") +
                   "\nBeginVirtualHost a.test\n" + pair("a.test") + "EndVirtualHost\n"),
              0);
    const std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("] Warning: the certificate " + cert("old.test") + " at line 2 has expired\n"));
    EXPECT_THAT(text, HasSubstr("] Warning: the key " + key("a.test") + " at line 6 can be read by others\n"));
    EXPECT_THAT(text, Not(HasSubstr("the key " + key("old.test"))));
    EXPECT_THAT(text, Not(HasSubstr("certificate " + cert("a.test"))));
}

}  // namespace
