// The server name read from a ClientHello before the handshake, against
// OpenSSL's own reading of the same bytes: whenever OpenSSL gets as far as
// asking for the server name, the scanner has decided too, and where both
// accept the hello they name the same host (or both none). A decided answer
// never changes when bytes are cut off after the hello, and is never
// reached on a prefix that the scanner still calls undecided.
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "client_hello.h"
#include "fuzz_check.h"

namespace {

struct openssl_view {
    bool asked = false;  // the server-name callback ran
    std::string name;
    bool has_name = false;
};

int on_server_name(SSL* ssl, int*, void* arg) {
    auto* view = static_cast<openssl_view*>(arg);
    view->asked = true;
    if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) {
        view->has_name = true;
        view->name = name;
    }
    // Stop here: the rest of the handshake is not under test.
    return SSL_TLSEXT_ERR_ALERT_FATAL;
}

SSL_CTX* server_context() {
    static SSL_CTX* ctx = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_tlsext_servername_callback(c, on_server_name);
        return c;
    }();
    return ctx;
}

openssl_view read_with_openssl(const uint8_t* data, size_t size) {
    openssl_view view;
    SSL_CTX_set_tlsext_servername_arg(server_context(), &view);
    SSL* ssl = SSL_new(server_context());
    BIO* in = BIO_new_mem_buf(data, static_cast<int>(size));
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_accept_state(ssl);
    (void)SSL_do_handshake(ssl);
    SSL_free(ssl);
    return view;
}

const char* status_name(dv::hello_scan s) {
    switch (s) {
    case dv::hello_scan::more: return "more";
    case dv::hello_scan::name: return "name";
    case dv::hello_scan::no_name: return "no_name";
    case dv::hello_scan::bad: return "bad";
    }
    return "?";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const dv::hello_sni ours = dv::client_hello_sni(data, size);
    if (ours.status == dv::hello_scan::name) {
        FUZZ_CHECK(!ours.name.empty() && ours.name.size() <= dv::kMaxServerName &&
                       ours.name.find('\0') == std::string::npos,
                   "name \"%s\"", fuzz::shown(ours.name).c_str());
    } else {
        FUZZ_CHECK(ours.name.empty(), "a name with status %s", status_name(ours.status));
    }

    // A prefix is undecided or decides the same.
    for (size_t cut : {size / 2, size > 0 ? size - 1 : 0}) {
        const dv::hello_sni part = dv::client_hello_sni(data, cut);
        FUZZ_CHECK(part.status == dv::hello_scan::more ||
                       (part.status == ours.status && part.name == ours.name),
                   "prefix of %zu bytes: %s, whole: %s", cut, status_name(part.status), status_name(ours.status));
    }

    if (size > dv::kMaxClientHelloInput) return 0;
    const openssl_view theirs = read_with_openssl(data, size);
    if (!theirs.asked) return 0;
    FUZZ_CHECK(ours.status != dv::hello_scan::more, "OpenSSL read a whole hello, the scanner wants more");
    if (theirs.has_name) {
        FUZZ_CHECK(ours.status != dv::hello_scan::no_name, "OpenSSL saw \"%s\", the scanner none",
                   fuzz::shown(theirs.name).c_str());
        if (ours.status == dv::hello_scan::name)
            FUZZ_CHECK(ours.name == theirs.name, "OpenSSL saw \"%s\", the scanner \"%s\"",
                       fuzz::shown(theirs.name).c_str(), fuzz::shown(ours.name).c_str());
    } else {
        FUZZ_CHECK(ours.status != dv::hello_scan::name, "OpenSSL saw no name, the scanner \"%s\"",
                   fuzz::shown(ours.name).c_str());
    }
    return 0;
}
