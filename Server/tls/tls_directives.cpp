// The TLS directives. Certificates and keys are read at their line, so that
// a file that cannot be read, a key that does not match its certificate or
// a cipher list that names nothing usable fails that line.
#include "tls_directives.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "acme_directives.h"
#include "cm_log.h"
#include "cm_openssl_ptr.h"
#include "cm_string.h"
#include "tls_config.h"

namespace dv_reader {

namespace {

using bio_ptr = cm_bio_ptr;

// Starts with a blank so it can be appended to a message. fail_with needs it because it takes
// finished text, while state.fail takes a format with %d for the line.
std::string at_line(const FileState& state) { return " at line " + std::to_string(state.ln); }

// Logs a message that names a file and fails the line.
void fail_with(FileState& state, const std::string& message) {
    // OpenSSL's error queue outlives the call that filled it, so entries left here could be taken
    // for those of a later call.
    ERR_clear_error();
    // The message goes in as an argument, since a path in it may hold a percent sign.
    cm_log("Config", "%s", message.c_str());
    state.stop = 1;
}

// True means the line has already failed and the caller must return at once. It guards the
// directives that write dv_tls::settings directly, which every context shares.
bool in_virtual_host(FileState& state) {
    if (!state.vhost) return false;
    state.fail("Not allowed in a virtual host section at line %d");
    return true;
}

bio_ptr open_pem(FileState& state, const char* path, const char* what) {
    // Cleared first, so that a failure that sets no errno is reported as "not readable" and not
    // with an older call's error.
    errno = 0;
    bio_ptr bio(BIO_new_file(path, "r"));
    if (!bio) {
        // Copied before the message is built, since the allocations there may change errno.
        const int error = errno;
        fail_with(state, std::string("Could not open the ") + what + " " + path + at_line(state) + ": " +
                             (error != 0 ? std::strerror(error) : "not readable"));
    }
    return bio;
}

// An encrypted key would wait for a passphrase that nobody can type.
int no_passphrase(char*, int, int, void*) { return 0; }

// Both directives call this after storing their half, so the two lines may come in either order:
// the first finds no pair yet and passes, the second compares.
bool check_match(FileState& state, const dv_tls::host_settings& host) {
    if (!host.has_credentials() || X509_check_private_key(host.certificate.get(), host.key.get()) == 1) return true;
    fail_with(state, "The key " + host.key_path + " does not match the certificate " + host.certificate_path +
                         at_line(state));
    return false;
}

void warn_if_expired(const FileState& state, const char* path, X509* certificate) {
    // X509_cmp_current_time gives a negative number for a time that has passed and 0 for one it
    // cannot read, so an unreadable date brings no warning.
    if (X509_cmp_current_time(X509_get0_notAfter(certificate)) >= 0) return;
    const std::string warning = std::string("Warning: the certificate ") + path + at_line(state) + " has expired";
    cm_force_log(warning.c_str());
}

void warn_if_others_read(const FileState& state, const char* path) {
    struct stat st {};
    // Only the read bit for others counts: mode 0644 warns, 0640 does not. A failed stat is passed
    // over, as this check never fails the line.
    if (stat(path, &st) != 0 || (st.st_mode & S_IROTH) == 0) return;
    const std::string warning = std::string("Warning: the key ") + path + at_line(state) + " can be read by others";
    cm_force_log(warning.c_str());
}

// Whether an OpenSSL setter accepts `list` on a context made for the test.
bool list_accepted(const char* list, int (*set)(SSL_CTX*, const char*)) {
    const cm_ssl_ctx_ptr ctx(SSL_CTX_new(TLS_server_method()));
    const bool ok = ctx && set(ctx.get(), list) == 1;
    // A refused list leaves its reason in the error queue, and the caller reports the refusal in
    // its own words.
    ERR_clear_error();
    return ok;
}

// Returns the word, or null once the line has failed; `value` is written only for a valid word.
const char* on_off(FileState& state, const Line& line, bool& value) {
    const char* word = line.arg(1);
    if (word == nullptr) {
        state.fail("Missing on or off at line %d");
        return nullptr;
    }
    if (cm_strcaseequ(word, "on")) {
        value = true;
    } else if (cm_strcaseequ(word, "off")) {
        value = false;
    } else {
        state.fail("Neither on nor off at line %d");
        return nullptr;
    }
    return word;
}

}  // namespace

void tls_certificate(FileState& state, const Line& line) {
    const char* path = line.arg(1);
    if (path == nullptr) return state.fail("Missing path at line %d");
    // The comparison is exact, so a certificate file of that name has to be given with a
    // directory, as in ./acme.
    if (std::strcmp(path, "acme") == 0) return tls_certificate_acme(state);
    if (dv_tls::for_entry(state.current).acme_line != 0)
        return state.fail("TLSCertificate acme does not go with a certificate file at line %d");
    const bio_ptr bio = open_pem(state, path, "certificate");
    if (!bio) return;
    dv_tls::x509_ptr leaf(PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr));
    if (!leaf) return fail_with(state, std::string("No certificate in ") + path + at_line(state));
    dv_tls::chain_ptr chain(sk_X509_new_null());
    // Reading goes on where the leaf ended. With a leaf and two intermediates, two passes push one
    // each and the third read returns null at the end of the file. A pushed certificate belongs to
    // the stack, so only a failed push frees it here.
    while (X509* next = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        if (!chain || sk_X509_push(chain.get(), next) == 0) {
            X509_free(next);
            return fail_with(state, std::string("Could not keep the chain of ") + path + at_line(state));
        }
    }
    // The end of the file reads as "no start line"; anything else is a
    // broken certificate in the chain.
    const unsigned long error = ERR_peek_last_error();
    if (error != 0 && ERR_GET_REASON(error) != PEM_R_NO_START_LINE)
        return fail_with(state, std::string("A broken certificate in ") + path + at_line(state));
    ERR_clear_error();
    // Has to come before the move below, which leaves `leaf` null. Only the leaf's date is
    // checked, not the chain's.
    warn_if_expired(state, path, leaf.get());

    // The host is changed only from here on, so a file that fails to read or parse leaves its
    // earlier certificate and chain in place.
    dv_tls::host_settings& host = dv_tls::for_entry(state.current);
    host.certificate = std::move(leaf);
    host.chain = std::move(chain);
    host.certificate_path = path;
    host.certificate_line = state.ln;
    check_match(state, host);
}

void tls_certificate_key(FileState& state, const Line& line) {
    const char* path = line.arg(1);
    if (path == nullptr) return state.fail("Missing path at line %d");
    if (dv_tls::for_entry(state.current).acme_line != 0)
        return state.fail("TLSCertificateKey does not go with TLSCertificate acme at line %d");
    const bio_ptr bio = open_pem(state, path, "key");
    if (!bio) return;
    // With the callback returning 0, an encrypted key fails to load and ends in the message below
    // instead of a prompt at the terminal.
    dv_tls::pkey_ptr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr));
    if (!key) return fail_with(state, std::string("No usable private key in ") + path + at_line(state));
    ERR_clear_error();
    warn_if_others_read(state, path);

    dv_tls::host_settings& host = dv_tls::for_entry(state.current);
    host.key = std::move(key);
    host.key_path = path;
    host.key_line = state.ln;
    // Runs after the key is stored, so a mismatch fails the line but the new key stays in the
    // host's settings.
    check_match(state, host);
}

void tls_protocols(FileState& state, const Line& line) {
    if (in_virtual_host(state)) return;
    // At least one word is required because set_protocols, given no bit, would ask for a minimum
    // of TLS 1.3 and a maximum of TLS 1.2.
    if (line.argc < 2) return state.fail("Missing protocol at line %d");
    unsigned protocols = 0;
    for (int i = 1; i < line.argc; i++) {
        if (cm_strcaseequ(line.words[i], "TLSv1.2")) {
            protocols |= dv_tls::kTls12;
        } else if (cm_strcaseequ(line.words[i], "TLSv1.3")) {
            protocols |= dv_tls::kTls13;
        } else {
            return fail_with(state, std::string("Unknown TLS protocol ") + line.words[i] + at_line(state));
        }
    }
    // Replaces the earlier set instead of adding to it, and is reached only when each word was
    // known. With both bits the contexts take 1.2 to 1.3; with one, that version alone.
    dv_tls::settings.protocols = protocols;
}

namespace {

// TLSCiphers and TLSCipherSuites: a list that OpenSSL's setter accepts.
void cipher_list(FileState& state, const Line& line, int (*set)(SSL_CTX*, const char*), const char* refusal,
                 std::string& setting) {
    if (in_virtual_host(state)) return;
    const char* list = line.arg(1);
    if (list == nullptr) return state.fail("Missing cipher list at line %d");
    // Tried now so that the error names this line; make_context later applies the stored list with
    // the same setter. `refusal` must hold the %d that state.fail fills in.
    if (!list_accepted(list, set)) return state.fail(refusal);
    setting = list;
}

}  // namespace

void tls_ciphers(FileState& state, const Line& line) {
    // OpenSSL keeps the TLS 1.3 suites apart from this list, so each of the two directives passes
    // its own setter.
    cipher_list(state, line, SSL_CTX_set_cipher_list, "No usable cipher at line %d", dv_tls::settings.ciphers);
}

void tls_cipher_suites(FileState& state, const Line& line) {
    cipher_list(state, line, SSL_CTX_set_ciphersuites, "No usable cipher suite at line %d",
                dv_tls::settings.cipher_suites);
}

void redirect_to_https(FileState& state, const Line& line) {
    bool value = false;
    if (on_off(state, line, value) == nullptr) return;
    // Kept per host entry, so unlike the protocols and ciphers it may stand in a virtual host
    // section.
    dv_tls::for_entry(state.current).redirect_to_https = value;
}

void strict_transport_security(FileState& state, const Line& line) {
    if (line.argc < 2) return state.fail("Missing value at line %d");
    // Unquoted, "max-age=63072000; includeSubDomains" is two words: the
    // value is all of them, one blank apart.
    std::string value = line.words[1];
    // A quoted value is a single word and skips the loop, keeping its own spacing.
    for (int i = 2; i < line.argc; i++) value += std::string(" ") + line.words[i];
    dv_tls::for_entry(state.current).strict_transport_security = std::move(value);
}

}  // namespace dv_reader
