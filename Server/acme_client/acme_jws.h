// The signing glue of the ACME protocol (RFC 8555 section 6.2, RFC 7515,
// RFC 7518 section 3.4, RFC 7638): base64url, ECDSA P-256 keys, their
// public JWK and its thumbprint, ES256 signatures as r||s, and the
// flattened JWS that every request to the CA is. OpenSSL does the
// cryptography; nlohmann-json the JSON.
#ifndef DV_ACME_JWS_H
#define DV_ACME_JWS_H

#include <openssl/evp.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cm_openssl_ptr.h"

namespace dv_acme_client {

using pkey_ptr = cm_pkey_ptr;

// RFC 4648 section 5, without padding.
std::string base64url(std::string_view bytes);

// A new P-256 key; null when OpenSSL could not make one.
pkey_ptr new_p256_key();
// The key as unencrypted PKCS #8 PEM, and back (null for anything but a
// P-256 key).
std::string key_pem(EVP_PKEY* key);
pkey_ptr key_from_pem(std::string_view pem);

// {"crv":"P-256","kty":"EC","x":...,"y":...}; null JSON on failure.
nlohmann::json public_jwk(EVP_PKEY* key);
// base64url(SHA-256(the JWK's required members, sorted, no blanks)).
std::string thumbprint(const nlohmann::json& jwk);

// The ES256 signature of data: r and s, 32 bytes each, big-endian.
std::optional<std::string> sign_es256(EVP_PKEY* key, std::string_view data);

// {"protected":..., "payload":..., "signature":...}; payload is the JSON
// text to send, empty for a POST-as-GET. Null JSON on failure.
nlohmann::json flattened_jws(EVP_PKEY* key, const nlohmann::json& protected_header, std::string_view payload);

}  // namespace dv_acme_client

#endif
