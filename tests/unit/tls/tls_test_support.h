// Certificates for the TLS unit tests, made in the test with OpenSSL: a test
// CA and leaves signed by it (ECDSA P-256 or RSA-2048), written as PEM
// files; and a driver that runs a handshake between a client and a server
// connection in memory.
#ifndef DORV_TESTS_TLS_TEST_SUPPORT_H
#define DORV_TESTS_TLS_TEST_SUPPORT_H

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>

namespace dorv_test {

struct pkey_free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct x509_free {
    void operator()(X509* p) const { X509_free(p); }
};
struct ssl_free {
    void operator()(SSL* p) const { SSL_free(p); }
};
struct ctx_free {
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;
using x509_ptr = std::unique_ptr<X509, x509_free>;
using ssl_ptr = std::unique_ptr<SSL, ssl_free>;
using ctx_ptr = std::unique_ptr<SSL_CTX, ctx_free>;

enum class key_kind { ecdsa, rsa };

inline pkey_ptr make_key(key_kind kind) {
    return pkey_ptr(kind == key_kind::ecdsa ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048));
}

inline void add_name(X509_NAME* name, const std::string& cn) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                               0);
}

inline x509_ptr make_certificate(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                                 long not_after_days = 30) {
    x509_ptr cert(X509_new());
    X509_set_version(cert.get(), 2);
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    const long day = 24 * 60 * 60;
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_after_days > 0 ? -day : (not_after_days - 2) * day);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after_days * day);
    X509_set_pubkey(cert.get(), key);
    add_name(X509_get_subject_name(cert.get()), cn);
    X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : X509_get_subject_name(cert.get()));
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, issuer != nullptr ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    const std::string san = "DNS:" + cn;
    const char* constraints = issuer == nullptr ? "critical,CA:TRUE" : "CA:FALSE";
    for (const auto& [nid, value] :
         {std::pair{NID_basic_constraints, std::string(constraints)}, std::pair{NID_subject_alt_name, san}}) {
        if (issuer == nullptr && nid == NID_subject_alt_name) continue;
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256());
    return cert;
}

inline void write_pem(const std::string& path, X509* cert, X509* chain = nullptr) {
    FILE* f = std::fopen(path.c_str(), "w");
    PEM_write_X509(f, cert);
    if (chain != nullptr) PEM_write_X509(f, chain);
    std::fclose(f);
}

inline void write_key(const std::string& path, EVP_PKEY* key, mode_t mode = 0600) {
    FILE* f = std::fopen(path.c_str(), "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    chmod(path.c_str(), mode);
}

// A test CA in a directory; leaf(name) writes DIR/name.crt (the leaf, then
// the CA) and DIR/name.key.
class TestPki {
public:
    explicit TestPki(std::string dir) : dir_(std::move(dir)) {
        ca_key_ = make_key(key_kind::ecdsa);
        ca_ = make_certificate("Dorv Test CA", ca_key_.get(), nullptr, nullptr, 3650);
        write_pem(dir_ + "/ca.crt", ca_.get());
    }
    std::string ca_path() const { return dir_ + "/ca.crt"; }
    X509* ca() const { return ca_.get(); }

    void leaf(const std::string& name, key_kind kind = key_kind::ecdsa, long days = 30) const {
        pkey_ptr key = make_key(kind);
        x509_ptr cert = make_certificate(name, key.get(), ca_.get(), ca_key_.get(), days);
        write_pem(cert_path(name), cert.get(), ca_.get());
        write_key(key_path(name), key.get());
    }
    std::string cert_path(const std::string& name) const { return dir_ + "/" + name + ".crt"; }
    std::string key_path(const std::string& name) const { return dir_ + "/" + name + ".key"; }

private:
    std::string dir_;
    pkey_ptr ca_key_;
    x509_ptr ca_;
};

// The common name of the certificate that the peer of ssl showed.
inline std::string peer_name(SSL* ssl) {
    x509_ptr cert(SSL_get1_peer_certificate(ssl));
    if (!cert) return "";
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, name, sizeof name);
    return name;
}

// Runs the handshake of client and server over a pair of memory BIOs, both
// in this process; whether both sides finished it.
inline bool handshake_in_memory(SSL* client, SSL* server) {
    BIO* client_end = nullptr;
    BIO* server_end = nullptr;
    BIO_new_bio_pair(&client_end, 0, &server_end, 0);
    SSL_set_bio(client, client_end, client_end);
    SSL_set_bio(server, server_end, server_end);
    SSL_set_connect_state(client);
    SSL_set_accept_state(server);
    bool client_done = false;
    bool server_done = false;
    bool failed = false;
    // Turns until both are done, or until one failed and the other has had
    // one more turn to read its alert.
    for (int round = 0; round < 100 && !(client_done && server_done); ++round) {
        for (SSL* side : {client, server}) {
            bool& done = side == client ? client_done : server_done;
            if (done) continue;
            const int r = SSL_do_handshake(side);
            if (r == 1) {
                done = true;
            } else if (SSL_get_error(side, r) != SSL_ERROR_WANT_READ) {
                if (failed) return false;
                failed = true;
            }
        }
        if (failed) {
            for (SSL* side : {client, server}) (void)SSL_do_handshake(side);
            return false;
        }
    }
    return client_done && server_done;
}

}  // namespace dorv_test

#endif
