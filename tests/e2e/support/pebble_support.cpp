// Pebble and its DNS, started and stopped by the test.
#include "pebble_support.h"

#include "../../package/pkg_support.h"
#include "tls_support.h"

namespace dorv::e2e {

namespace {

constexpr milliseconds kPebbleStart{15000};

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
    if (!dns_->start(*dns,
                     {"pebble-challtestsrv", "-dns01", dns_address, "-http01", "", "-https01", "", "-tlsalpn01", "",
                      "-management", "127.0.0.1:" + std::to_string(dns_management), "-defaultIPv4", "127.0.0.1",
                      "-defaultIPv6", ""},
                     dir_ / "pebble/dns.log")) {
        why_ = "could not start pebble-challtestsrv";
        return false;
    }
    // Validation stays on; only its random pauses go.
    ::setenv("PEBBLE_VA_NOSLEEP", "1", 1);
    const bool started = pebble_->start(*pebble, {"pebble", "-config", dir_ / "pebble/pebble.json", "-dnsserver", dns_address},
                                        dir_ / "pebble/pebble.log");
    ::unsetenv("PEBBLE_VA_NOSLEEP");
    if (!started || !pkg::wait_until([&] { return pkg::port_accepts(acme_port_) && pkg::port_accepts(management_port_); },
                                     kPebbleStart)) {
        why_ = "pebble did not start: " + dir_.read("pebble/pebble.log");
        return false;
    }
    return true;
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
