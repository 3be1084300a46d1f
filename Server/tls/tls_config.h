// The TLS settings of the configuration: the protocols and ciphers, and for
// the top level and each virtual host its certificate and key, read and
// checked while the configuration is read (so before any change of root or
// user: a key may be readable by root alone), its redirect of plain HTTP and
// its Strict-Transport-Security value. Kept beside the configuration record,
// whose layout modules see.
#ifndef DV_TLS_CONFIG_H
#define DV_TLS_CONFIG_H

#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cm_openssl_ptr.h"
#include "dv_config.h"

namespace dv_tls {

struct chain_free {
    void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
using x509_ptr = cm_x509_ptr;
using chain_ptr = std::unique_ptr<STACK_OF(X509), chain_free>;
using pkey_ptr = cm_pkey_ptr;

// Mozilla's "intermediate" profile: ECDHE key exchange with AEAD ciphers
// only for TLS 1.2, the three AEAD suites of TLS 1.3, and the groups
// X25519, P-256 and P-384.
inline constexpr const char* kDefaultCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
inline constexpr const char* kDefaultCipherSuites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
inline constexpr const char* kGroups = "X25519:P-256:P-384";

// TLSProtocols: a set of these bits.
inline constexpr unsigned kTls12 = 1;
inline constexpr unsigned kTls13 = 2;

// One host's TLS settings: the top level's, or a virtual host's.
struct host_settings {
    // The certificate (leaf first, then its chain) and the key, as read.
    std::string certificate_path;
    int certificate_line = 0;
    x509_ptr certificate;
    chain_ptr chain;
    std::string key_path;
    int key_line = 0;
    pkey_ptr key;
    // Unset in a virtual host: the top level's value applies.
    std::optional<bool> redirect_to_https;
    std::optional<std::string> strict_transport_security;
    // `TLSCertificate acme`: the line, 0 without it. The certificate and key
    // then come from the ACME storage, once there are any.
    int acme_line = 0;

    bool has_credentials() const { return certificate && key; }
};

struct settings_type {
    host_settings root;
    // One per virtual-host slot that has a TLS directive, by slot index.
    std::vector<host_settings> vhosts;
    unsigned protocols = kTls12 | kTls13;
    std::string ciphers = kDefaultCiphers;
    std::string cipher_suites = kDefaultCipherSuites;
    // The first ListenTLS line, 0 when there is none.
    int listen_line = 0;
};

extern settings_type settings;

// Back to the defaults, with the rest of the configuration.
void reset();

// The settings of a host entry (the root entry or a virtual-host slot);
// `for_entry` makes them when there are none yet, `find` does not.
host_settings& for_entry(const dv_config_entry* entry);
const host_settings* find(const dv_config_entry* entry);

// Whether the host's plain requests are redirected to HTTPS, and its
// Strict-Transport-Security value (null: none), with the top level's as
// fall-back.
bool redirects_to_https(const dv_config_entry* entry);
const char* strict_transport_security(const dv_config_entry* entry);

// The checks that need the whole configuration, when the main file has been
// read: every certificate has its key and every key its certificate, and
// ListenTLS has a certificate to serve. False after logging why.
bool finish_read();

}  // namespace dv_tls

#endif
