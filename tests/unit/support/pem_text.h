// A certificate made in a test, as the PEM text that the code under test
// reads.
#ifndef DORV_TEST_PEM_TEXT_H
#define DORV_TEST_PEM_TEXT_H

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>

#include "cm_openssl_ptr.h"

namespace dorv_test {

inline std::string pem_text(X509* cert) {
    const cm_bio_ptr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

}  // namespace dorv_test

#endif
