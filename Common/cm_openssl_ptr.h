// Owners of OpenSSL objects, each freed by the library's own function.
#ifndef CM_OPENSSL_PTR_H
#define CM_OPENSSL_PTR_H

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

// The free function is a template argument, so the deleter holds no data and each owner type is
// bound to its function at compile time.
template <auto Free>
struct cm_openssl_free {
    template <class T>
    void operator()(T* p) const {
        // unique_ptr calls this only for a non-null pointer. The int that BIO_free returns is
        // dropped.
        Free(p);
    }
};

using cm_bio_ptr = std::unique_ptr<BIO, cm_openssl_free<BIO_free>>;
using cm_x509_ptr = std::unique_ptr<X509, cm_openssl_free<X509_free>>;
using cm_pkey_ptr = std::unique_ptr<EVP_PKEY, cm_openssl_free<EVP_PKEY_free>>;
using cm_ssl_ctx_ptr = std::unique_ptr<SSL_CTX, cm_openssl_free<SSL_CTX_free>>;
using cm_ssl_ptr = std::unique_ptr<SSL, cm_openssl_free<SSL_free>>;

#endif
