// The ACME settings of the configuration: where the CA's directory is, the
// account's e-mail, the storage directory, a CA certificate to trust for a
// private ACME server, the first retry delay, and the names that ask for a
// certificate (the hosts with `TLSCertificate acme`). Kept beside the
// configuration record, whose layout modules see.
#ifndef DV_ACME_SETTINGS_H
#define DV_ACME_SETTINGS_H

#include <string>
#include <vector>

namespace dv_acme {

inline constexpr const char* kDefaultDirectory = "https://acme-v02.api.letsencrypt.org/directory";
inline constexpr const char* kStagingDirectory = "https://acme-staging-v02.api.letsencrypt.org/directory";
inline constexpr const char* kDefaultStorage = "/var/lib/dorv/acme";
// A failed attempt is tried again after this, then twice as long each time.
inline constexpr int kDefaultRetrySeconds = 60;
inline constexpr int kMaxRetrySeconds = 24 * 60 * 60;

struct settings_type {
    std::string directory = kDefaultDirectory;
    std::string email;
    std::string storage = kDefaultStorage;
    std::string ca_file;
    int retry_seconds = kDefaultRetrySeconds;
    // `TLSCertificate acme` at the top level: every virtual host without a
    // certificate of its own.
    int root_line = 0;
    // The names, lower case, each once, in the order of the configuration.
    std::vector<std::string> names;
};

extern settings_type settings;

// Back to the defaults, with the rest of the configuration.
void reset();
// Whether some host asks for a certificate by ACME.
inline bool enabled() { return !settings.names.empty(); }

// After the whole configuration is read: the names of the hosts that ask
// by ACME, their stored certificates loaded where there are good ones, and
// the table of challenge tokens. False after logging why.
bool finish_read();

}  // namespace dv_acme

#endif
