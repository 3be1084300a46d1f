// The certificate signing request for one name: its key's public half, the
// name as the subject's common name and as the one DNS subjectAltName,
// signed with SHA-256; DER.
#ifndef DV_ACME_CSR_H
#define DV_ACME_CSR_H

#include <openssl/evp.h>

#include <optional>
#include <string>

namespace dv_acme_client {

std::optional<std::string> make_csr(EVP_PKEY* key, const std::string& name);

}  // namespace dv_acme_client

#endif
