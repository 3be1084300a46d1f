// The CSR.
#include "acme_csr.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace dv_acme_client {

namespace {

struct req_free {
    void operator()(X509_REQ* p) const { X509_REQ_free(p); }
};
struct extensions_free {
    void operator()(STACK_OF(X509_EXTENSION) * p) const { sk_X509_EXTENSION_pop_free(p, X509_EXTENSION_free); }
};

}  // namespace

std::optional<std::string> make_csr(EVP_PKEY* key, const std::string& name) {
    const std::unique_ptr<X509_REQ, req_free> req(X509_REQ_new());
    if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1) return std::nullopt;
    X509_NAME* subject = X509_REQ_get_subject_name(req.get());
    if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()),
                                   -1, -1, 0) != 1) {
        return std::nullopt;
    }
    const std::unique_ptr<STACK_OF(X509_EXTENSION), extensions_free> extensions(sk_X509_EXTENSION_new_null());
    const std::string alt = "DNS:" + name;
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, alt.c_str());
    if (!extensions || san == nullptr) {
        X509_EXTENSION_free(san);
        return std::nullopt;
    }
    if (sk_X509_EXTENSION_push(extensions.get(), san) == 0) {
        X509_EXTENSION_free(san);
        return std::nullopt;
    }
    if (X509_REQ_add_extensions(req.get(), extensions.get()) != 1 || X509_REQ_set_pubkey(req.get(), key) != 1 ||
        X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) {
        return std::nullopt;
    }
    const int length = i2d_X509_REQ(req.get(), nullptr);
    if (length <= 0) return std::nullopt;
    std::string der(static_cast<std::size_t>(length), '\0');
    auto* p = reinterpret_cast<unsigned char*>(der.data());
    if (i2d_X509_REQ(req.get(), &p) != length) return std::nullopt;
    return der;
}

}  // namespace dv_acme_client
