// The fake CA's renewal information: a Python 3 script written to the
// test's folder and started there.
#include "ari_fake_support.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sstream>

#include "../../package/pkg_support.h"
#include "tls_support.h"

namespace dorv::e2e {

namespace {

constexpr milliseconds kFakeStart{10000};
// Its port is picked free a moment before the fake binds it; another
// test's socket may take it in between. Then a new one is picked.
constexpr int kStartAttempts = 5;

// argv: port, certificate, key, pebble's directory, the first window's
// start and end in seconds from the question, the file of the questions.
constexpr const char* kScript = R"PY(
import http.server, json, ssl, sys, time, urllib.request

port, cert, key, upstream, start_in, end_in, asked_path = sys.argv[1:8]
with urllib.request.urlopen(upstream, context=ssl.create_default_context(cafile=cert), timeout=10) as reply:
    directory = json.load(reply)
directory["renewalInfo"] = "https://127.0.0.1:%s/renewal-info" % port
first = []
MONTH = 30 * 24 * 3600

def stamp(t):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t))

class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/dir":
            body = json.dumps(directory)
        elif self.path.startswith("/renewal-info/"):
            cert_id = self.path[len("/renewal-info/"):]
            with open(asked_path, "a") as asked:
                asked.write(cert_id + "\n")
            if not first:
                first.append(cert_id)
            now = time.time()
            if cert_id == first[0]:
                window = (now + float(start_in), now + float(end_in))
            else:
                window = (now + MONTH, now + MONTH + 24 * 3600)
            body = json.dumps({"suggestedWindow": {"start": stamp(window[0]), "end": stamp(window[1])}})
        else:
            self.send_error(404)
            return
        data = body.encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Retry-After", "21600")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass

server = http.server.HTTPServer(("127.0.0.1", int(port)), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
)PY";

std::string base64url(const unsigned char* data, std::size_t size) {
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(n));
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return out;
}

}  // namespace

AriFake::AriFake(const TempDir& dir) : dir_(dir), server_(std::make_unique<pkg::Background>()) {}

AriFake::~AriFake() { server_->stop(); }

bool AriFake::start(const Pebble& pebble, long start_in, long end_in) {
    const std::optional<std::string> python = pkg::find_program("python3");
    if (!python) {
        missing_ = true;
        why_ = "python3 is not installed (Debian package python3)";
        return false;
    }
    dir_.mkdir("ari");
    dir_.write("ari/fake.py", kScript);
    dir_.write("ari/asked.txt", "");
    // Pebble's HTTPS key lies beside its certificate.
    const std::string key = dir_ / "pebble/key.pem";
    for (int attempt = 1; attempt <= kStartAttempts; ++attempt) {
        port_ = free_port();
        const bool started = server_->start(*python,
                                            {"python3", dir_ / "ari/fake.py", std::to_string(port_),
                                             pebble.https_ca_path(), key, pebble.directory_url(),
                                             std::to_string(start_in), std::to_string(end_in), dir_ / "ari/asked.txt"},
                                            dir_ / "ari/fake.log");
        // A fake that could not bind ends: the wait ends with it.
        if (started && pkg::wait_until([&] { return !server_->alive() || pkg::port_accepts(port_); }, kFakeStart) &&
            server_->alive()) {
            return true;
        }
        const std::string log = dir_.read("ari/fake.log");
        why_ = "the renewal information's server did not start: " + log;
        server_->stop();
        if (log.find("Address already in use") == std::string::npos) return false;
    }
    return false;
}

std::string AriFake::directory_url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/dir"; }

std::vector<std::string> AriFake::asked() const {
    std::vector<std::string> ids;
    std::istringstream lines(dir_.read("ari/asked.txt"));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) ids.push_back(line);
    }
    return ids;
}

std::string expected_cert_id(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (cert == nullptr) return "";
    std::string id;
    const ASN1_OCTET_STRING* key_id = X509_get0_authority_key_id(cert);
    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
    if (key_id != nullptr && serial != nullptr) {
        // Two's complement of a positive number: a zero byte first when
        // the highest bit is set.
        std::vector<unsigned char> bytes(static_cast<std::size_t>(BN_num_bytes(serial)) + 1, 0);
        BN_bn2bin(serial, bytes.data() + 1);
        const bool high = bytes.size() > 1 && (bytes[1] & 0x80) != 0;
        id = base64url(ASN1_STRING_get0_data(key_id), static_cast<std::size_t>(ASN1_STRING_length(key_id))) + "." +
             base64url(bytes.data() + (high ? 0 : 1), bytes.size() - (high ? 0 : 1));
    }
    BN_free(serial);
    X509_free(cert);
    return id;
}

std::string pem_fingerprint(const std::string& pem) {
    const ProcessResult print = run_openssl({"x509", "-noout", "-fingerprint", "-sha256"}, pem);
    return print.exit_status == 0 ? print.out : "";
}

}  // namespace dorv::e2e
