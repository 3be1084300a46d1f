// The ACME directives.
#include "acme_directives.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "acme_settings.h"
#include "cm_decimal.h"
#include "cm_log.h"
#include "cm_openssl_ptr.h"
#include "tls_config.h"

namespace dv_reader {

namespace {


bool at_top_level(FileState& state) {
    if (!state.vhost) return true;
    state.fail("Not allowed in a virtual host section at line %d");
    return false;
}

const char* one_argument(FileState& state, const Line& line, const char* missing) {
    if (!at_top_level(state)) return nullptr;
    const char* value = line.arg(1);
    if (value == nullptr) state.fail(missing);
    return value;
}

}  // namespace

void acme_directory(FileState& state, const Line& line) {
    const char* url = one_argument(state, line, "Missing URL at line %d");
    if (url == nullptr) return;
    if (std::strncmp(url, "https://", 8) != 0 || url[8] == '\0' || std::strpbrk(url, " \t\r\n") != nullptr)
        return state.fail("The ACME directory must be an https URL at line %d");
    dv_acme::settings.directory = url;
}

void acme_email(FileState& state, const Line& line) {
    const char* address = one_argument(state, line, "Missing address at line %d");
    if (address == nullptr) return;
    const char* at = std::strchr(address, '@');
    if (at == nullptr || at == address || at[1] == '\0' || std::strpbrk(address, " \t\r\n,:<>\"") != nullptr)
        return state.fail("Not an e-mail address at line %d");
    dv_acme::settings.email = address;
}

void acme_storage(FileState& state, const Line& line) {
    const char* path = one_argument(state, line, "Missing path at line %d");
    if (path == nullptr) return;
    if (path[0] != '/' || std::strcmp(path, "/") == 0) return state.fail("The ACME storage must be an absolute path below / at line %d");
    dv_acme::settings.storage = path;
}

void acme_ca_certificate(FileState& state, const Line& line) {
    const char* path = one_argument(state, line, "Missing path at line %d");
    if (path == nullptr) return;
    errno = 0;
    const cm_bio_ptr bio(BIO_new_file(path, "r"));
    X509* first = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    ERR_clear_error();
    if (first == nullptr) {
        const std::string message = std::string("No certificate in ") + path + " at line " + std::to_string(state.ln) +
                                    (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string());
        cm_log("Config", "%s", message.c_str());
        state.stop = 1;
        return;
    }
    X509_free(first);
    dv_acme::settings.ca_file = path;
}

void acme_retry_delay(FileState& state, const Line& line) {
    const char* value = one_argument(state, line, "Missing number of seconds at line %d");
    if (value == nullptr) return;
    const cm_decimal seconds = cm_read_decimal(value, dv_acme::kMaxRetrySeconds);
    if (!seconds || seconds.value < 1) return state.fail("The retry delay must be 1 to 86400 seconds at line %d");
    dv_acme::settings.retry_seconds = static_cast<int>(seconds.value);
}

void tls_certificate_acme(FileState& state) {
    dv_tls::host_settings& host = dv_tls::for_entry(state.current);
    if (host.key || host.certificate) return state.fail("TLSCertificate acme does not go with a certificate file at line %d");
    host.acme_line = state.ln;
    if (!state.vhost) dv_acme::settings.root_line = state.ln;
}

}  // namespace dv_reader
