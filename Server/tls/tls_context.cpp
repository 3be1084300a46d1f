// The contexts, the choice of one by the client's server name, and ALPN.
#include "tls_context.h"

#include <openssl/err.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cm_log.h"
#include "cm_openssl_ptr.h"
#include "ticket_keys.h"
#include "tls_config.h"

namespace dv_tls {

namespace {

using ctx_ptr = cm_ssl_ctx_ptr;

// The same for every context, so that a session resumes whichever host's
// context it was made with.
constexpr unsigned char kSessionContext[] = {'d', 'o', 'r', 'v'};

ctx_ptr root_context;
std::vector<ctx_ptr> vhost_contexts;  // by virtual-host slot; null: none of its own

// Per connection: the listening port, and the entry that the server name
// selected.
int port_index = -1;
int entry_index = -1;

void log_config(const std::string& message) {
    ERR_clear_error();
    cm_log("Config", "%s", message.c_str());
}

SSL_CTX* own_context(const dv_config_entry* entry) {
    if (entry == nullptr || entry == &config.root) return root_context.get();
    const auto index = static_cast<std::size_t>(entry - config.vhosts);
    return index < vhost_contexts.size() ? vhost_contexts[index].get() : nullptr;
}

int on_server_name(SSL* ssl, int* alert, void*) {
    const int port = static_cast<int>(reinterpret_cast<std::intptr_t>(SSL_get_ex_data(ssl, port_index)));
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    const dv_config_entry* entry = name != nullptr ? dv_vhost_match(name, port) : &config.root;
    SSL_CTX* chosen = context_for(entry);
    if (chosen == nullptr) {
        *alert = SSL_AD_UNRECOGNIZED_NAME;
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    SSL_set_ex_data(ssl, entry_index, const_cast<dv_config_entry*>(entry));
    if (chosen != SSL_get_SSL_CTX(ssl) && SSL_set_SSL_CTX(ssl, chosen) == nullptr) {
        *alert = SSL_AD_INTERNAL_ERROR;
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    return SSL_TLSEXT_ERR_OK;
}

// http/1.1 when the client offers it; without it the handshake goes on
// without ALPN.
int on_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
            void*) {
    unsigned int at = 0;
    while (at < inlen) {
        const unsigned int length = in[at];
        if (length == 0 || at + 1 + length > inlen) break;
        if (length == sizeof kAlpnHttp11 && std::memcmp(in + at + 1, kAlpnHttp11, length) == 0) {
            *out = in + at + 1;
            *outlen = static_cast<unsigned char>(length);
            return SSL_TLSEXT_ERR_OK;
        }
        at += 1 + length;
    }
    return SSL_TLSEXT_ERR_NOACK;
}

bool set_protocols(SSL_CTX* ctx) {
    const unsigned p = settings.protocols;
    const int min = (p & kTls12) != 0 ? TLS1_2_VERSION : TLS1_3_VERSION;
    const int max = (p & kTls13) != 0 ? TLS1_3_VERSION : TLS1_2_VERSION;
    return SSL_CTX_set_min_proto_version(ctx, min) == 1 && SSL_CTX_set_max_proto_version(ctx, max) == 1;
}

// One context with the host's certificate and key; null after logging.
ctx_ptr make_context(host_settings& host) {
    ctx_ptr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) {
        log_config("Could not make a TLS context");
        return nullptr;
    }
    SSL_CTX* c = ctx.get();
    // Kernel TLS where the system has it: files then go out by sendfile.
    SSL_CTX_set_options(c, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_ENABLE_KTLS);
    SSL_CTX_clear_options(c, SSL_OP_ALLOW_CLIENT_RENEGOTIATION);
    // Sessions resume by ticket alone: a cache would be one per process.
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
    // A record's header and body in one read, not two, and whatever
    // follows them (the next request of a kept connection) in the same one.
    SSL_CTX_set_read_ahead(c, 1);
    if (!set_protocols(c) || SSL_CTX_set_cipher_list(c, settings.ciphers.c_str()) != 1 ||
        SSL_CTX_set_ciphersuites(c, settings.cipher_suites.c_str()) != 1 ||
        SSL_CTX_set1_groups_list(c, kGroups) != 1 ||
        SSL_CTX_set_session_id_context(c, kSessionContext, sizeof kSessionContext) != 1) {
        log_config("Could not set the TLS protocols and ciphers");
        return nullptr;
    }
    if (SSL_CTX_use_certificate(c, host.certificate.get()) != 1 || SSL_CTX_use_PrivateKey(c, host.key.get()) != 1) {
        log_config("Could not use the certificate " + host.certificate_path + " at line " +
                   std::to_string(host.certificate_line));
        return nullptr;
    }
    for (int i = 0; host.chain && i < sk_X509_num(host.chain.get()); ++i) {
        if (SSL_CTX_add1_chain_cert(c, sk_X509_value(host.chain.get(), i)) != 1) {
            log_config("Could not use the chain of " + host.certificate_path + " at line " +
                       std::to_string(host.certificate_line));
            return nullptr;
        }
    }
    SSL_CTX_set_tlsext_servername_callback(c, on_server_name);
    SSL_CTX_set_alpn_select_cb(c, on_alpn, nullptr);
    SSL_CTX_set_tlsext_ticket_key_evp_cb(c, ticket_key_callback);
    return ctx;
}

// One handshake in memory, client and server in this process, so that
// OpenSSL's lazily made state (the algorithms it fetches and caches, the
// key's prepared forms) is made once here and inherited by every
// connection process instead of being made again in each of them.
void warm_up(SSL_CTX* server_ctx, const char* name, int port) {
    const ctx_ptr client_ctx(SSL_CTX_new(TLS_client_method()));
    if (!client_ctx) return;
    const ssl_ptr client(SSL_new(client_ctx.get()));
    ssl_ptr server(SSL_new(server_ctx));
    BIO* client_end = nullptr;
    BIO* server_end = nullptr;
    if (!client || !server || BIO_new_bio_pair(&client_end, 0, &server_end, 0) != 1) return;
    SSL_set_bio(client.get(), client_end, client_end);
    SSL_set_bio(server.get(), server_end, server_end);
    if (name != nullptr) SSL_set_tlsext_host_name(client.get(), name);
    SSL_set_ex_data(server.get(), port_index, reinterpret_cast<void*>(static_cast<std::intptr_t>(port)));
    SSL_set_ex_data(server.get(), entry_index, &config.root);
    SSL_set_connect_state(client.get());
    SSL_set_accept_state(server.get());
    constexpr int kRounds = 8;
    for (int i = 0; i < kRounds; ++i) {
        const int c = SSL_do_handshake(client.get());
        const int v = SSL_do_handshake(server.get());
        if (c == 1 && v == 1) break;
    }
    ERR_clear_error();
}

SSL_CTX* first_context() {
    if (root_context) return root_context.get();
    for (const ctx_ptr& ctx : vhost_contexts)
        if (ctx) return ctx.get();
    return nullptr;
}

}  // namespace

bool build_contexts() {
    drop_contexts();
    if (port_index < 0) port_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    if (entry_index < 0) entry_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    if (port_index < 0 || entry_index < 0 || !make_ticket_keys()) {
        log_config("Could not make the TLS session ticket keys");
        return false;
    }
    if (settings.root.has_credentials()) {
        root_context = make_context(settings.root);
        if (!root_context) return false;
    }
    vhost_contexts.resize(settings.vhosts.size());
    for (std::size_t i = 0; i < settings.vhosts.size(); ++i) {
        if (!settings.vhosts[i].has_credentials()) continue;
        vhost_contexts[i] = make_context(settings.vhosts[i]);
        if (!vhost_contexts[i]) return false;
    }
    // With the top level's certificate, or else the first host's by its name.
    if (root_context) {
        warm_up(root_context.get(), nullptr, 0);
    } else {
        for (std::size_t i = 0; i < vhost_contexts.size(); ++i) {
            if (!vhost_contexts[i]) continue;
            warm_up(vhost_contexts[i].get(), config.vhosts[i].name, std::max(config.vhosts[i].port, 0));
            break;
        }
    }
    return true;
}

void drop_contexts() {
    root_context.reset();
    vhost_contexts.clear();
}

bool have_contexts() { return first_context() != nullptr; }

SSL_CTX* context_for(const dv_config_entry* entry) {
    SSL_CTX* own = own_context(entry);
    return own != nullptr ? own : root_context.get();
}

ssl_ptr new_connection(int port) {
    SSL_CTX* ctx = first_context();
    if (ctx == nullptr) return nullptr;
    ssl_ptr ssl(SSL_new(ctx));
    if (!ssl) return nullptr;
    SSL_set_ex_data(ssl.get(), port_index, reinterpret_cast<void*>(static_cast<std::intptr_t>(port)));
    SSL_set_ex_data(ssl.get(), entry_index, &config.root);
    return ssl;
}

const dv_config_entry* handshake_entry(const SSL* ssl) {
    return static_cast<const dv_config_entry*>(SSL_get_ex_data(ssl, entry_index));
}

bool serves_entry(const SSL* ssl, const dv_config_entry* entry) {
    return context_for(entry) == SSL_get_SSL_CTX(ssl);
}

}  // namespace dv_tls
