// Pebble and its DNS, started and stopped by the test.
#include "pebble_support.h"

#include <unistd.h>

#include <chrono>
#include <string>

#include "../../package/pkg_support.h"
#include "tls_support.h"

namespace dorv::e2e {

namespace {

constexpr milliseconds kPebbleStart{15000};
// Its ports are picked free a moment before pebble binds them; another
// test's socket may take one in between. Then new ones are picked.
constexpr int kStartAttempts = 5;
// How long a pebble that seems up is watched for a bind that failed after
// its other port came up.
constexpr milliseconds kSettle{300};

bool port_was_taken(const std::string& log) { return log.find("address already in use") != std::string::npos; }

}  // namespace

Pebble::Pebble(const TempDir& dir)
    : dir_(dir), dns_(std::make_unique<pkg::Background>()), pebble_(std::make_unique<pkg::Background>()) {}

Pebble::~Pebble() { stop(); }

void Pebble::stop() {
    pebble_->stop();
    dns_->stop();
}

bool Pebble::start(int http_port, long validity_seconds) {
    const std::optional<std::string> pebble = pkg::find_program("pebble");
    const std::optional<std::string> dns = pkg::find_program("pebble-challtestsrv");
    if (!pebble || !dns) {
        missing_ = true;
        why_ = "pebble is not installed (Debian package pebble)";
        return false;
    }
    if (openssl_command().empty()) {
        missing_ = true;
        why_ = "openssl is not installed (Debian package openssl)";
        return false;
    }
    dir_.mkdir("pebble");
    const std::string key = dir_ / "pebble/key.pem";
    const ProcessResult made = run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                            "-nodes", "-keyout", key, "-out", https_ca_path(), "-days", "2", "-subj",
                                            "/CN=pebble", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"});
    if (made.exit_status != 0) {
        why_ = "could not make pebble's certificate: " + made.err;
        return false;
    }
    for (int attempt = 1;; ++attempt) {
        switch (try_start(*pebble, *dns, http_port, validity_seconds, key)) {
        case Outcome::started: return true;
        case Outcome::failed: return false;
        case Outcome::port_taken:
            stop();
            if (attempt == kStartAttempts) return false;
            break;
        }
    }
}

Pebble::Outcome Pebble::try_start(const std::string& pebble, const std::string& dns, int http_port,
                                  long validity_seconds, const std::string& key) {
    acme_port_ = free_port();
    management_port_ = free_port();
    const int dns_port = free_port();
    const int dns_management = free_port();
    std::string config = "{\"pebble\":{\"listenAddress\":\"127.0.0.1:" + std::to_string(acme_port_) +
                         "\",\"managementListenAddress\":\"127.0.0.1:" + std::to_string(management_port_) +
                         "\",\"certificate\":\"" + https_ca_path() + "\",\"privateKey\":\"" + key +
                         "\",\"httpPort\":" + std::to_string(http_port) + ",\"tlsPort\":" + std::to_string(free_port()) +
                         ",\"ocspResponderURL\":\"\",\"externalAccountBindingRequired\":false";
    if (validity_seconds > 0) config += ",\"certificateValidityPeriod\":" + std::to_string(validity_seconds);
    config += "}}\n";
    dir_.write("pebble/pebble.json", config);
    const std::string dns_address = "127.0.0.1:" + std::to_string(dns_port);
    if (!dns_->start(dns,
                     {"pebble-challtestsrv", "-dns01", dns_address, "-http01", "", "-https01", "", "-tlsalpn01", "",
                      "-management", "127.0.0.1:" + std::to_string(dns_management), "-defaultIPv4", "127.0.0.1",
                      "-defaultIPv6", ""},
                     dir_ / "pebble/dns.log")) {
        why_ = "could not start pebble-challtestsrv";
        return Outcome::failed;
    }
    // Validation stays on; only its random pauses go.
    ::setenv("PEBBLE_VA_NOSLEEP", "1", 1);
    const bool started = pebble_->start(pebble, {"pebble", "-config", dir_ / "pebble/pebble.json", "-dnsserver", dns_address},
                                        dir_ / "pebble/pebble.log");
    ::unsetenv("PEBBLE_VA_NOSLEEP");
    // A pebble that could not bind ends: the wait ends with it.
    const bool up = started &&
                    pkg::wait_until([&] { return !pebble_->alive() || (pkg::port_accepts(acme_port_) && pkg::port_accepts(management_port_)); },
                                    kPebbleStart) &&
                    pebble_->alive();
    if (up) ::usleep(static_cast<useconds_t>(std::chrono::microseconds(kSettle).count()));
    const std::string logs = dir_.read("pebble/pebble.log") + dir_.read("pebble/dns.log");
    if (port_was_taken(logs)) {
        why_ = "pebble's ports were taken " + std::to_string(kStartAttempts) + " times: " + logs;
        return Outcome::port_taken;
    }
    if (!up || !pebble_->alive() || !dns_->alive()) {
        why_ = "pebble did not start: " + logs;
        return Outcome::failed;
    }
    return Outcome::started;
}

std::string Pebble::directory_url() const { return "https://127.0.0.1:" + std::to_string(acme_port_) + "/dir"; }

std::string Pebble::https_ca_path() const { return dir_ / "pebble/https.pem"; }

std::string Pebble::issuer_path() {
    const std::string path = dir_ / "pebble/issuer.pem";
    const ProcessResult fetched =
        curl({"--cacert", https_ca_path(), "-o", path, "https://127.0.0.1:" + std::to_string(management_port_) + "/roots/0"});
    if (fetched.exit_status != 0) {
        why_ = "could not fetch pebble's root: " + fetched.err;
        return "";
    }
    return path;
}

std::string served_fingerprint(int port, const std::string& name) {
    const ProcessResult shown = run_openssl({"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-servername",
                                             name},
                                            "");
    const std::size_t begin = shown.out.find("-----BEGIN CERTIFICATE-----");
    const std::size_t end = shown.out.find("-----END CERTIFICATE-----");
    if (begin == std::string::npos || end == std::string::npos) return "";
    const std::string pem = shown.out.substr(begin, end - begin) + "-----END CERTIFICATE-----\n";
    const ProcessResult print = run_openssl({"x509", "-noout", "-fingerprint", "-sha256"}, pem);
    return print.exit_status == 0 ? print.out : "";
}

}  // namespace dorv::e2e
