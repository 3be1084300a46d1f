// Debian's pebble, the ACME test server, for the tests of certificates
// obtained by the server itself: pebble on loopback with a CA of its own
// and validation on, its HTTP-01 checks sent to the server's plain port,
// every name resolved to 127.0.0.1 by pebble-challtestsrv's DNS.
//
//     dorv::e2e::Pebble pebble(dir);
//     if (!pebble.start(http_port)) GTEST_SKIP() << pebble.why();
//     ... "ACMEDirectory " + pebble.directory_url() ...
//     ... curl --cacert pebble.issuer_path() ...
#ifndef DORV_E2E_PEBBLE_SUPPORT_H
#define DORV_E2E_PEBBLE_SUPPORT_H

#include <memory>
#include <string>

#include "dorv_harness.h"

namespace dorv::pkg {
class Background;
}

namespace dorv::e2e {

class Pebble {
public:
    explicit Pebble(const TempDir& dir);
    ~Pebble();
    Pebble(const Pebble&) = delete;
    Pebble& operator=(const Pebble&) = delete;

    // Starts the DNS and pebble, whose certificates live validity_seconds
    // (0: pebble's default). False with why(): pebble is missing (the test
    // skips) or did not come up (skipped is false then: the test fails).
    bool start(int http_port, long validity_seconds = 0);
    const std::string& why() const { return why_; }
    bool missing() const { return missing_; }
    // Stops pebble (the DNS too); the CA is unreachable from then on.
    void stop();

    std::string directory_url() const;
    // Pebble's own HTTPS certificate, for ACMECACertificate.
    std::string https_ca_path() const;
    // The root of the certificates pebble issues (its management
    // interface's /roots/0), written to a file; empty after a failure.
    std::string issuer_path();
    int acme_port() const { return acme_port_; }

private:
    enum class Outcome { started, port_taken, failed };
    Outcome try_start(const std::string& pebble, const std::string& dns, int http_port, long validity_seconds,
                      const std::string& key);

    const TempDir& dir_;
    std::unique_ptr<pkg::Background> dns_;
    std::unique_ptr<pkg::Background> pebble_;
    int acme_port_ = 0;
    int management_port_ = 0;
    std::string why_;
    bool missing_ = false;
};

// Starts `pebble` with the arguments of Pebble::start; skips the test
// when pebble is missing, fails it when pebble did not come up.
#define START_PEBBLE(pebble, ...)                                   \
    do {                                                            \
        if (!(pebble).start(__VA_ARGS__)) {                         \
            if ((pebble).missing()) GTEST_SKIP() << (pebble).why(); \
            FAIL() << (pebble).why();                               \
        }                                                           \
    } while (0)

// The SHA-256 fingerprint of the certificate that 127.0.0.1:port shows for
// the server name `name` (openssl s_client), empty on failure.
std::string served_fingerprint(int port, const std::string& name);

}  // namespace dorv::e2e

#endif
