// Reading a stored pair.
#include "acme_stored.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <memory>

#include "cm_openssl_ptr.h"

namespace dv_acme {

namespace {

using bio_ptr = cm_bio_ptr;

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

int no_passphrase(char*, int, int, void*) { return 0; }

}  // namespace

stored load_stored(dv_tls::host_settings& host, const std::string& certificate_path, const std::string& key_path,
                   std::string& why) {
    const bool has_certificate = exists(certificate_path);
    const bool has_key = exists(key_path);
    if (!has_certificate && !has_key) return stored::missing;
    if (!has_certificate || !has_key) {
        why = (has_certificate ? key_path : certificate_path) + " is missing";
        return stored::broken;
    }
    const bio_ptr certificate_bio(BIO_new_file(certificate_path.c_str(), "r"));
    dv_tls::x509_ptr leaf(certificate_bio ? PEM_read_bio_X509_AUX(certificate_bio.get(), nullptr, nullptr, nullptr)
                                          : nullptr);
    dv_tls::chain_ptr chain(sk_X509_new_null());
    if (!leaf || !chain) {
        ERR_clear_error();
        why = "no certificate in " + certificate_path;
        return stored::broken;
    }
    while (X509* next = PEM_read_bio_X509(certificate_bio.get(), nullptr, nullptr, nullptr)) {
        if (sk_X509_push(chain.get(), next) == 0) {
            X509_free(next);
            why = "could not keep the chain of " + certificate_path;
            return stored::broken;
        }
    }
    ERR_clear_error();
    const bio_ptr key_bio(BIO_new_file(key_path.c_str(), "r"));
    dv_tls::pkey_ptr key(key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, no_passphrase, nullptr) : nullptr);
    if (!key || X509_check_private_key(leaf.get(), key.get()) != 1) {
        ERR_clear_error();
        why = key ? "the key " + key_path + " does not match" : "no usable key in " + key_path;
        return stored::broken;
    }
    host.certificate = std::move(leaf);
    host.chain = std::move(chain);
    host.key = std::move(key);
    host.certificate_path = certificate_path;
    host.key_path = key_path;
    host.certificate_line = host.acme_line;
    host.key_line = host.acme_line;
    return stored::loaded;
}

}  // namespace dv_acme
