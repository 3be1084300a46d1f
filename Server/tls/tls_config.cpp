// The TLS settings and the checks at the end of the read.
#include "tls_config.h"

#include <string>

#include "acme_settings.h"
#include "cm_log.h"
#include "tls_context.h"

namespace dv_tls {

settings_type settings;

namespace {

// Written only when something was set: every page the listening process
// has written is paid again at every fork.
bool is_default(const settings_type& s) {
    return !s.root.certificate && !s.root.key && s.root.certificate_line == 0 && s.root.key_line == 0 && s.root.acme_line == 0 &&
           !s.root.redirect_to_https && !s.root.strict_transport_security && s.vhosts.empty() &&
           s.protocols == (kTls12 | kTls13) && s.ciphers == kDefaultCiphers && s.cipher_suites == kDefaultCipherSuites &&
           s.listen_line == 0;
}

int vhost_index(const dv_config_entry* entry) {
    if (entry == nullptr || entry == &config.root) return -1;
    return static_cast<int>(entry - config.vhosts);
}

void log_config(const std::string& message) { cm_log("Config", "%s", message.c_str()); }

// A certificate without its key, or a key without its certificate.
bool check_pair(const host_settings& host) {
    if (host.certificate && !host.key) {
        log_config("The certificate " + host.certificate_path + " at line " + std::to_string(host.certificate_line) +
                   " has no TLSCertificateKey");
        return false;
    }
    if (host.key && !host.certificate) {
        log_config("The key " + host.key_path + " at line " + std::to_string(host.key_line) +
                   " has no TLSCertificate");
        return false;
    }
    return true;
}

}  // namespace

void reset() {
    drop_contexts();
    if (!is_default(settings)) settings = settings_type{};
}

host_settings& for_entry(const dv_config_entry* entry) {
    const int index = vhost_index(entry);
    if (index < 0) return settings.root;
    if (settings.vhosts.size() <= static_cast<std::size_t>(index)) settings.vhosts.resize(index + 1);
    return settings.vhosts[index];
}

const host_settings* find(const dv_config_entry* entry) {
    const int index = vhost_index(entry);
    if (index < 0) return &settings.root;
    if (static_cast<std::size_t>(index) >= settings.vhosts.size()) return nullptr;
    return &settings.vhosts[index];
}

bool redirects_to_https(const dv_config_entry* entry) {
    const host_settings* host = find(entry);
    if (host != nullptr && host->redirect_to_https) return *host->redirect_to_https;
    return settings.root.redirect_to_https.value_or(false);
}

const char* strict_transport_security(const dv_config_entry* entry) {
    const host_settings* host = find(entry);
    if (host != nullptr && host->strict_transport_security) return host->strict_transport_security->c_str();
    return settings.root.strict_transport_security ? settings.root.strict_transport_security->c_str() : nullptr;
}

bool finish_read() {
    if (!dv_acme::finish_read()) return false;
    // A host that waits for its certificate from the ACME server counts:
    // the server starts, and serves it once the certificate is there.
    bool any = settings.root.has_credentials() || dv_acme::enabled();
    if (!check_pair(settings.root)) return false;
    for (const host_settings& host : settings.vhosts) {
        if (!check_pair(host)) return false;
        any = any || host.has_credentials();
    }
    if (settings.listen_line == 0) return true;
    if (!any) {
        log_config("No certificate for ListenTLS at line " + std::to_string(settings.listen_line));
        return false;
    }
    return build_contexts();
}

}  // namespace dv_tls
