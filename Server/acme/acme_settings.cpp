// The ACME settings, and the end of the read: the names that ask, with the
// certificates already stored for them.
#include "acme_settings.h"

#include <algorithm>
#include <string>

#include "acme_storage.h"
#include "acme_stored.h"
#include "acme_tokens.h"
#include "cm_log.h"
#include "dv_config.h"
#include "tls_config.h"

namespace dv_acme {

settings_type settings;

namespace {

// Written only when something was set: every page the listening process
// has written is paid again at every fork.
bool is_default(const settings_type& s) {
    return s.directory == kDefaultDirectory && s.email.empty() && s.storage == kDefaultStorage && s.ca_file.empty() &&
           s.retry_seconds == kDefaultRetrySeconds && s.root_line == 0 && s.names.empty();
}

std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// A name a CA can validate over HTTP: a host name with a dot, not an
// address.
bool askable(const std::string& name) {
    if (!storage::safe_name(name) || name.find('.') == std::string::npos || name.back() == '.') return false;
    return name.find_first_not_of("0123456789.") != std::string::npos;
}

void log_config(const std::string& message) { cm_log("Config", "%s", message.c_str()); }

// The stored certificate of a host that asks, when there is a good one;
// otherwise the host waits for one (a broken pair is replaced, not fatal).
void load_stored_pair(dv_tls::host_settings& host, const std::string& name) {
    const std::string certificate = storage::certificate_path(settings.storage, settings.directory, name);
    const std::string key = storage::key_path(settings.storage, settings.directory, name);
    std::string why;
    switch (load_stored(host, certificate, key, why)) {
    case stored::loaded: cm_log("Config", "Serving %s with the stored certificate %s", name.c_str(), certificate.c_str()); return;
    case stored::missing: cm_log("Config", "Waiting for the certificate of %s from the ACME server", name.c_str()); return;
    case stored::broken: {
        const std::string warning = "Warning: the stored certificate of " + name + " cannot be used (" + why +
                                    "); a new one is asked for";
        cm_force_log(warning.c_str());
        return;
    }
    }
}

}  // namespace

void reset() {
    if (!is_default(settings)) settings = settings_type{};
}

bool finish_read() {
    if (settings.root_line != 0 && config.vhost_count == 0) {
        log_config("TLSCertificate acme at line " + std::to_string(settings.root_line) +
                   " has no virtual host to ask a certificate for");
        return false;
    }
    std::vector<std::string> names;
    for (int i = 0; i < config.vhost_count && i < DV_MAX_VHOSTS; ++i) {
        const dv_config_entry* entry = &config.vhosts[i];
        const dv_tls::host_settings* own = dv_tls::find(entry);
        const bool asks = own != nullptr ? own->acme_line != 0 || (settings.root_line != 0 && !own->certificate)
                                         : settings.root_line != 0;
        if (!asks || entry->name == nullptr) continue;
        const std::string name = lower(entry->name);
        if (!askable(name)) {
            const int line = own != nullptr && own->acme_line != 0 ? own->acme_line : settings.root_line;
            log_config("A certificate for " + name + " cannot be asked for by ACME (line " + std::to_string(line) +
                       "): it must be a host name with a dot, not an address or a wildcard");
            return false;
        }
        dv_tls::host_settings& host = dv_tls::for_entry(entry);
        if (host.acme_line == 0) host.acme_line = settings.root_line;
        load_stored_pair(host, name);
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    if (names.empty()) return true;
    settings.names = std::move(names);
    if (!have_token_table() && !make_token_table()) {
        log_config("Could not make the table of ACME challenges");
        return false;
    }
    return true;
}

}  // namespace dv_acme
