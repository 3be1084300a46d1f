// A CA that offers renewal information, for the tests of the ACME
// client's use of it: Debian's pebble has none, so a small HTTPS server
// (Python's, with pebble's own HTTPS certificate, which the server trusts
// through ACMECACertificate) serves pebble's directory with a
// "renewalInfo" of its own added, and answers for each certificate the
// window the test asks for. Everything else is pebble's.
//
//     dorv::e2e::AriFake fake(dir);
//     if (!fake.start(pebble, 5, 6)) GTEST_SKIP() << fake.why();
//     ... "ACMEDirectory " + fake.directory_url() ...
//     ... fake.asked() ...
#ifndef DORV_E2E_ARI_FAKE_SUPPORT_H
#define DORV_E2E_ARI_FAKE_SUPPORT_H

#include <memory>
#include <string>
#include <vector>

#include "dorv_harness.h"
#include "pebble_support.h"

namespace dorv::pkg {
class Background;
}

namespace dorv::e2e {

class AriFake {
public:
    explicit AriFake(const TempDir& dir);
    ~AriFake();
    AriFake(const AriFake&) = delete;
    AriFake& operator=(const AriFake&) = delete;

    // Starts in front of a started pebble. The first certificate asked
    // about gets the window from start_in to end_in seconds after the
    // question; every later one a window a month ahead. False with why():
    // python3 is missing (missing() is true: the test skips) or the fake
    // did not come up.
    bool start(const Pebble& pebble, long start_in, long end_in);
    const std::string& why() const { return why_; }
    bool missing() const { return missing_; }

    std::string directory_url() const;
    int port() const { return port_; }
    // The certificate identifiers asked about, in order.
    std::vector<std::string> asked() const;

private:
    const TempDir& dir_;
    std::unique_ptr<pkg::Background> server_;
    int port_ = 0;
    std::string why_;
    bool missing_ = false;
};

// A certificate's identifier for the renewal information, worked out here
// on its own: base64url (no padding) of its Authority Key Identifier's
// keyIdentifier, ".", base64url of its serial's two's complement bytes.
// Empty when the PEM does not read.
std::string expected_cert_id(const std::string& pem);

// The SHA-256 fingerprint of a PEM certificate (openssl x509), as
// served_fingerprint gives it.
std::string pem_fingerprint(const std::string& pem);

}  // namespace dorv::e2e

#endif
