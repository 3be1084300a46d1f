// Handshakes against the contexts that the configuration builds: the
// certificate that each server name gets, ALPN, and sessions resumed by
// ticket in another process, before and after the ticket key rotates.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <csignal>
#include <cstdint>
#include <string>

#include "config_test_support.h"
#include "dv_config.h"
#include "ticket_keys.h"
#include "tls_context.h"
#include "tls_test_support.h"

namespace {

using dorv_test::ctx_ptr;
using dorv_test::ssl_ptr;

std::int64_t fake_now = 1000;
std::int64_t fake_clock() { return fake_now; }

class TlsHandshake : public ::testing::Test {
protected:
    void SetUp() override {
        dv_config_init();
        pki.leaf("top.test");
        pki.leaf("a.test");
        pki.leaf("b.test", dorv_test::key_kind::rsa);
        client_ctx.reset(SSL_CTX_new(TLS_client_method()));
        SSL_CTX_set_verify(client_ctx.get(), SSL_VERIFY_PEER, nullptr);
        X509_STORE_add_cert(SSL_CTX_get_cert_store(client_ctx.get()), pki.ca());
    }
    void TearDown() override {
        dv_config_init();
        dv_tls::set_ticket_clock(nullptr);
    }

    int read(const std::string& text) { return dv_config_read(dir.write("main.conf", text).c_str()); }
    std::string pair(const std::string& name) const {
        return "TLSCertificate " + pki.cert_path(name) + "\nTLSCertificateKey " + pki.key_path(name) + "\n";
    }
    std::string hosts() const {
        return "BeginVirtualHost a.test\n" + pair("a.test") + "EndVirtualHost\nBeginVirtualHost b.test:8443\n" +
               pair("b.test") + "EndVirtualHost\nBeginVirtualHost c.test\nEndVirtualHost\n";
    }
    ssl_ptr client(const char* sni) {
        ssl_ptr ssl(SSL_new(client_ctx.get()));
        if (sni != nullptr) SSL_set_tlsext_host_name(ssl.get(), sni);
        return ssl;
    }

    dorv_test::TempDir dir;
    dorv_test::TestPki pki{dir.path()};
    ctx_ptr client_ctx;
};

TEST_F(TlsHandshake, TheServerNameChoosesTheCertificateByTheHostRule) {
    ASSERT_EQ(read("ListenTLS 8443 9443\n" + pair("top.test") + hosts()), 0);
    struct Case {
        const char* sni;
        int port;
        const char* certificate;
    };
    const Case cases[] = {
        {"a.test", 8443, "a.test"}, {"b.test", 8443, "b.test"},
        {"b.test", 9443, "top.test"},  // b.test:8443 does not answer on 9443
        {"c.test", 8443, "top.test"},  // no certificate of its own
        {"unknown.test", 8443, "top.test"},
        {"A.Test", 8443, "a.test"},  // in any case, as for a Host header
        {nullptr, 8443, "top.test"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sni != nullptr ? c.sni : "(no SNI)") + ":" + std::to_string(c.port));
        ssl_ptr client = this->client(c.sni);
        dv_tls::ssl_ptr server = dv_tls::new_connection(c.port);
        ASSERT_TRUE(server);
        ASSERT_TRUE(dorv_test::handshake_in_memory(client.get(), server.get()));
        EXPECT_EQ(dorv_test::peer_name(client.get()), c.certificate);
        const dv_config_entry* entry = dv_tls::handshake_entry(server.get());
        EXPECT_TRUE(dv_tls::serves_entry(server.get(), entry));
        // A request for another host of the same certificate may follow;
        // one for a host with another certificate may not.
        EXPECT_EQ(dv_tls::serves_entry(server.get(), &config.vhosts[2]), std::string(c.certificate) == "top.test");
        EXPECT_EQ(dv_tls::serves_entry(server.get(), &config.vhosts[0]), std::string(c.certificate) == "a.test");
    }
}

TEST_F(TlsHandshake, WithoutATopLevelCertificateOnlyKnownNamesAreServed) {
    ASSERT_EQ(read("ListenTLS 8443\n" + hosts()), 0);
    {
        ssl_ptr client = this->client("a.test");
        dv_tls::ssl_ptr server = dv_tls::new_connection(8443);
        ASSERT_TRUE(dorv_test::handshake_in_memory(client.get(), server.get()));
        EXPECT_EQ(dorv_test::peer_name(client.get()), "a.test");
    }
    for (const char* sni : {static_cast<const char*>(nullptr), "unknown.test", "c.test"}) {
        SCOPED_TRACE(sni != nullptr ? sni : "(no SNI)");
        ssl_ptr client = this->client(sni);
        dv_tls::ssl_ptr server = dv_tls::new_connection(8443);
        EXPECT_FALSE(dorv_test::handshake_in_memory(client.get(), server.get()));
        // The client was told why: an unrecognized_name alert.
        bool told = false;
        while (const unsigned long error = ERR_get_error()) told = told || ERR_GET_REASON(error) == SSL_R_TLSV1_UNRECOGNIZED_NAME;
        EXPECT_TRUE(told);
    }
}

TEST_F(TlsHandshake, AlpnSettlesOnHttp11) {
    ASSERT_EQ(read("ListenTLS 8443\n" + pair("top.test")), 0);
    struct Case {
        std::string offer;
        std::string agreed;
    };
    const Case cases[] = {
        {std::string("\x02h2\x08http/1.1", 12), "http/1.1"},
        {std::string("\x02h2", 3), ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        ssl_ptr client = this->client("top.test");
        if (!c.offer.empty())
            SSL_set_alpn_protos(client.get(), reinterpret_cast<const unsigned char*>(c.offer.data()),
                                static_cast<unsigned>(c.offer.size()));
        dv_tls::ssl_ptr server = dv_tls::new_connection(8443);
        ASSERT_TRUE(dorv_test::handshake_in_memory(client.get(), server.get()));
        const unsigned char* name = nullptr;
        unsigned length = 0;
        SSL_get0_alpn_selected(client.get(), &name, &length);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(name), length), c.agreed);
    }
}

// Serves one handshake in a child process on one end of a socket pair and
// sends one byte, so that the client gets its TLS 1.3 tickets. The child's
// status: 0 when its handshake resumed a session, 1 when it was a full one.
pid_t serve_in_child(int sock) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    dv_tls::ssl_ptr server = dv_tls::new_connection(8443);
    int status = 2;
    if (server && SSL_set_fd(server.get(), sock) == 1 && SSL_accept(server.get()) == 1) {
        status = SSL_session_reused(server.get()) ? 0 : 1;
        (void)SSL_write(server.get(), "x", 1);
        (void)SSL_shutdown(server.get());
    }
    _exit(status);
}

struct session_free {
    void operator()(SSL_SESSION* p) const { SSL_SESSION_free(p); }
};
using session_ptr = std::unique_ptr<SSL_SESSION, session_free>;

// One connection to a new child; whether it resumed `session`, and the
// session to resume next.
bool connect_once(SSL_CTX* ctx, SSL_SESSION* session, session_ptr& next, int version) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return false;
    const pid_t child = serve_in_child(pair[1]);
    close(pair[1]);
    ssl_ptr client(SSL_new(ctx));
    SSL_set_min_proto_version(client.get(), version);
    SSL_set_max_proto_version(client.get(), version);
    SSL_set_tlsext_host_name(client.get(), "top.test");
    SSL_set_fd(client.get(), pair[0]);
    if (session != nullptr) SSL_set_session(client.get(), session);
    bool resumed = false;
    if (SSL_connect(client.get()) == 1) {
        char byte = 0;
        (void)SSL_read(client.get(), &byte, 1);
        resumed = SSL_session_reused(client.get()) == 1;
        next.reset(SSL_get1_session(client.get()));
        // A session of a connection that ends without close_notify is not
        // resumed.
        (void)SSL_shutdown(client.get());
    }
    close(pair[0]);
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (resumed ? 0 : 1)) << "the server disagrees";
    return resumed;
}

TEST_F(TlsHandshake, TicketsResumeInAnotherProcessAcrossOneRotation) {
    // A close_notify to a child that has gone must not end the test.
    std::signal(SIGPIPE, SIG_IGN);
    // Keys made by an earlier test are dated by the real clock.
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    fake_now = t.tv_sec;
    dv_tls::set_ticket_clock(fake_clock);
    ASSERT_EQ(read("ListenTLS 8443\n" + pair("top.test")), 0);
    const std::int64_t lifetime = std::chrono::duration_cast<std::chrono::seconds>(dv_tls::kTicketKeyLifetime).count();
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3");
        session_ptr first;
        session_ptr again;
        EXPECT_FALSE(connect_once(client_ctx.get(), nullptr, first, version));
        ASSERT_TRUE(first);
        EXPECT_TRUE(connect_once(client_ctx.get(), first.get(), again, version));

        // One rotation later the old ticket still resumes, and its
        // connection brings a ticket of the new key.
        const std::uint64_t generation = dv_tls::ticket_key_generation();
        fake_now += lifetime;
        session_ptr renewed;
        EXPECT_TRUE(connect_once(client_ctx.get(), first.get(), renewed, version));
        EXPECT_EQ(dv_tls::ticket_key_generation(), generation + 1);
        // Two rotations later it does not; the renewed one does.
        fake_now += lifetime;
        session_ptr unused;
        EXPECT_FALSE(connect_once(client_ctx.get(), first.get(), unused, version));
        EXPECT_EQ(dv_tls::ticket_key_generation(), generation + 2);
        EXPECT_TRUE(connect_once(client_ctx.get(), renewed.get(), unused, version));
    }
}

}  // namespace
