// TLS for the end-to-end tests: certificates made in the test with the
// openssl command (a test CA, and a leaf per host name, ECDSA P-256 or
// RSA-2048, each with its chain), and a client that speaks TLS to the
// server on loopback with OpenSSL, so that a test sees the bytes, the
// certificate and the close.
//
//     dorv::e2e::TestCa ca(dir);
//     ASSERT_TRUE(ca.ok()) << ca.why();
//     ca.leaf("a.test");
//     auto reply = dorv::e2e::tls_round_trip(port, "a.test", ca, "GET / HTTP/1.0\r\n\r\n");
#ifndef DORV_E2E_TLS_SUPPORT_H
#define DORV_E2E_TLS_SUPPORT_H

#include <string>
#include <string_view>
#include <vector>

#include "dorv_harness.h"

namespace dorv::e2e {

// Where the openssl command is; empty when it is not installed.
std::string openssl_command();

enum class KeyKind { ecdsa, rsa };

// A CA made in DIR/pki: ca.crt and its key. Leaves are signed by it.
class TestCa {
public:
    explicit TestCa(const TempDir& dir);
    bool ok() const { return why_.empty(); }
    const std::string& why() const { return why_; }

    // Makes pki/NAME.crt (the leaf for the DNS name NAME, then the CA) and
    // pki/NAME.key (mode 0600); false after noting why.
    bool leaf(const std::string& name, KeyKind kind = KeyKind::ecdsa);
    std::string ca_path() const;
    std::string cert_path(const std::string& name) const;
    std::string key_path(const std::string& name) const;
    // TLSCertificate and TLSCertificateKey lines for NAME's files.
    std::string lines(const std::string& name) const;

private:
    bool run(const std::vector<std::string>& args);
    std::string dir_;
    std::string why_;
};

struct TlsReply {
    bool handshake = false;     // the handshake succeeded
    std::string error;          // why it did not, or what went wrong after
    std::string peer_name;      // the common name of the server's certificate
    bool verified = false;      // the certificate chain verified against the CA, for the name
    std::string protocol;       // "TLSv1.3", ...
    std::string alpn;           // the protocol agreed by ALPN, empty for none
    std::string bytes;          // everything read until the server closed
    bool close_notify = false;  // the server ended with close_notify
    bool closed = false;        // the server closed before the deadline
};

struct TlsOptions {
    std::string sni;                 // empty: no server name
    std::string alpn;                // ALPN offer in wire form; empty: none
    int max_version = 0;             // e.g. TLS1_2_VERSION; 0: any
    milliseconds timeout = kReplyTimeout;
    // Nonzero: the request goes out in records of at most this many bytes,
    // all of them in one write to the socket.
    std::size_t record_bytes = 0;
};

// Connects to 127.0.0.1:port, runs the handshake (trusting only ca's
// certificate), sends `request` and reads until the server closes.
TlsReply tls_round_trip(int port, const TestCa& ca, std::string_view request, const TlsOptions& options = {});

// The parsed response of one GET over TLS with Host `host` (and SNI host).
Response tls_get(int port, const TestCa& ca, const std::string& host, std::string_view target,
                 const std::vector<std::pair<std::string, std::string>>& extra_headers = {});

// The first flight of an OpenSSL client with server name sni: its
// ClientHello records, for tests that send them by hand.
std::string client_hello(const std::string& sni);

// Empty when this kernel can put TLS on a TCP socket (its `tls` module);
// else why not, for a skip.
std::string kernel_tls_missing();

// The counter `name` of /proc/net/tls_stat (TlsTxSw: connections that the
// kernel has encrypted for), -1 without it.
long kernel_tls_counter(const std::string& name);

// Runs `openssl ARGS...` with `input` on standard input.
ProcessResult run_openssl(const std::vector<std::string>& args, const std::string& input = "",
                          milliseconds timeout = kCommandTimeout);

}  // namespace dorv::e2e

#endif
