// A stored certificate and key, read into a host's TLS settings as the
// TLSCertificate and TLSCertificateKey lines read theirs.
#ifndef DV_ACME_STORED_H
#define DV_ACME_STORED_H

#include <string>

#include "tls_config.h"

namespace dv_acme {

enum class stored { loaded, missing, broken };

// missing: neither file is there; broken (with why): one is missing, does
// not read, or the key does not match. Only `loaded` changes host.
stored load_stored(dv_tls::host_settings& host, const std::string& certificate_path, const std::string& key_path,
                   std::string& why);

}  // namespace dv_acme

#endif
