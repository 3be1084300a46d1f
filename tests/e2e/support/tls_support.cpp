#include "tls_support.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

namespace dorv::e2e {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDays = 30;

template <typename T, void (*Free)(T*)>
struct freer {
    void operator()(T* p) const { Free(p); }
};
using ctx_ptr = std::unique_ptr<SSL_CTX, freer<SSL_CTX, SSL_CTX_free>>;
using ssl_ptr = std::unique_ptr<SSL, freer<SSL, SSL_free>>;
using x509_ptr = std::unique_ptr<X509, freer<X509, X509_free>>;

std::string openssl_errors() {
    std::string out;
    while (const unsigned long e = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(e, text, sizeof text);
        if (!out.empty()) out += "; ";
        out += text;
    }
    return out;
}

int left_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

std::string openssl_command() {
    for (const char* candidate : {"/usr/bin/openssl", "/bin/openssl", "/usr/local/bin/openssl"}) {
        if (::access(candidate, X_OK) == 0) return candidate;
    }
    return "";
}

ProcessResult run_openssl(const std::vector<std::string>& args, const std::string& input, milliseconds timeout) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.input = input;
    options.timeout = timeout;
    return run_process(openssl_command(), argv, options);
}

TestCa::TestCa(const TempDir& dir) : dir_(dir / "pki") {
    if (openssl_command().empty()) {
        why_ = "the openssl command is not installed (Debian package openssl)";
        return;
    }
    dir.mkdir("pki");
    run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         dir_ + "/ca.key", "-out", ca_path(), "-days", std::to_string(kDays), "-subj", "/CN=Dorv Test CA",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

bool TestCa::run(const std::vector<std::string>& args) {
    if (!why_.empty()) return false;
    const ProcessResult r = run_openssl(args);
    if (r.exit_status == 0) return true;
    why_ = "openssl " + args.front() + " failed: " + r.err;
    return false;
}

std::string TestCa::ca_path() const { return dir_ + "/ca.crt"; }
std::string TestCa::cert_path(const std::string& name) const { return dir_ + "/" + name + ".crt"; }
std::string TestCa::key_path(const std::string& name) const { return dir_ + "/" + name + ".key"; }

std::string TestCa::lines(const std::string& name) const {
    return "TLSCertificate " + cert_path(name) + "\nTLSCertificateKey " + key_path(name) + "\n";
}

bool TestCa::leaf(const std::string& name, KeyKind kind) {
    const std::string base = dir_ + "/" + name;
    std::vector<std::string> key_args = kind == KeyKind::ecdsa
                                            ? std::vector<std::string>{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"}
                                            : std::vector<std::string>{"-newkey", "rsa:2048"};
    std::vector<std::string> req{"req", "-new"};
    req.insert(req.end(), key_args.begin(), key_args.end());
    req.insert(req.end(), {"-nodes", "-keyout", key_path(name), "-out", base + ".csr", "-subj", "/CN=" + name});
    if (!run(req)) return false;
    // The extensions file names the host.
    const std::string ext = base + ".ext";
    if (FILE* f = std::fopen(ext.c_str(), "w")) {
        std::fprintf(f, "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:%s\n",
                     name.c_str());
        std::fclose(f);
    }
    if (!run({"x509", "-req", "-in", base + ".csr", "-CA", ca_path(), "-CAkey", dir_ + "/ca.key",
              "-CAcreateserial", "-days", std::to_string(kDays), "-extfile", ext, "-out", base + ".leaf"}))
        return false;
    const auto leaf = read_file(base + ".leaf");
    const auto ca = read_file(ca_path());
    if (!leaf || !ca) {
        why_ = "the certificate files of " + name + " cannot be read";
        return false;
    }
    if (FILE* f = std::fopen(cert_path(name).c_str(), "w")) {
        std::fputs((*leaf + *ca).c_str(), f);
        std::fclose(f);
    }
    ::chmod(key_path(name).c_str(), 0600);
    return true;
}

TlsReply tls_round_trip(int port, const TestCa& ca, std::string_view request, const TlsOptions& options) {
    TlsReply reply;
    const auto deadline = Clock::now() + options.timeout;
    ctx_ptr ctx(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_load_verify_locations(ctx.get(), ca.ca_path().c_str(), nullptr);
    if (options.max_version != 0) SSL_CTX_set_max_proto_version(ctx.get(), options.max_version);
    Fd sock = connect_loopback(port);
    if (!sock) {
        reply.error = "no connection";
        return reply;
    }
    ssl_ptr ssl(SSL_new(ctx.get()));
    SSL_set_fd(ssl.get(), sock.get());
    if (!options.sni.empty()) {
        SSL_set_tlsext_host_name(ssl.get(), options.sni.c_str());
        SSL_set1_host(ssl.get(), options.sni.c_str());
    }
    if (!options.alpn.empty())
        SSL_set_alpn_protos(ssl.get(), reinterpret_cast<const unsigned char*>(options.alpn.data()),
                            static_cast<unsigned>(options.alpn.size()));
    // Bounded: the socket gets a receive time-out for the blocking calls.
    timeval tv{};
    tv.tv_sec = options.timeout.count() / 1000;
    tv.tv_usec = static_cast<suseconds_t>((options.timeout.count() % 1000) * 1000);
    setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (SSL_connect(ssl.get()) != 1) {
        reply.error = "handshake failed: " + openssl_errors();
        return reply;
    }
    reply.handshake = true;
    reply.protocol = SSL_get_version(ssl.get());
    reply.verified = SSL_get_verify_result(ssl.get()) == X509_V_OK;
    if (x509_ptr cert{SSL_get1_peer_certificate(ssl.get())}) {
        char name[256] = {};
        X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, name, sizeof name);
        reply.peer_name = name;
    }
    const unsigned char* alpn = nullptr;
    unsigned alpn_length = 0;
    SSL_get0_alpn_selected(ssl.get(), &alpn, &alpn_length);
    reply.alpn.assign(reinterpret_cast<const char*>(alpn), alpn_length);
    if (options.record_bytes > 0) {
        // The records gather in a buffer over the socket and leave together.
        BIO* gather = BIO_new(BIO_f_buffer());
        BIO_push(gather, SSL_get_wbio(ssl.get()));
        BIO_up_ref(SSL_get_wbio(ssl.get()));
        SSL_set0_wbio(ssl.get(), gather);
        for (std::size_t at = 0; at < request.size(); at += options.record_bytes) {
            const std::string_view part = request.substr(at, options.record_bytes);
            if (SSL_write(ssl.get(), part.data(), static_cast<int>(part.size())) <= 0) {
                reply.error = "write failed: " + openssl_errors();
                return reply;
            }
        }
        if (BIO_flush(gather) != 1) {
            reply.error = "write failed: " + openssl_errors();
            return reply;
        }
    } else if (!request.empty() && SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) <= 0) {
        reply.error = "write failed: " + openssl_errors();
        return reply;
    }
    char buffer[16384];
    while (left_ms(deadline) > 0) {
        const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
        if (n > 0) {
            reply.bytes.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        const int error = SSL_get_error(ssl.get(), n);
        if (error == SSL_ERROR_ZERO_RETURN) {
            reply.close_notify = true;
            reply.closed = true;
        } else if (error == SSL_ERROR_SYSCALL && errno == 0) {
            reply.closed = true;  // the end of the stream without close_notify
        } else if (!(error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK))) {
            reply.closed = true;
            reply.error = "read failed: " + openssl_errors();
        }
        break;
    }
    ERR_clear_error();
    return reply;
}

std::string kernel_tls_missing() {
    // The listening end is enough: the upper layer goes on a connected socket.
    Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return "no loopback socket to try kernel TLS on";
    }
    Fd client = connect_loopback(ntohs(address.sin_port));
    if (!client) return "no loopback connection to try kernel TLS on";
    static constexpr char kUlp[] = "tls";
    if (::setsockopt(client.get(), IPPROTO_TCP, TCP_ULP, kUlp, sizeof kUlp - 1) != 0) {
        return std::string("the kernel has no TLS module (TCP_ULP \"tls\": ") + std::strerror(errno) +
               "; modprobe tls)";
    }
    if (kernel_tls_counter("TlsTxSw") < 0) return "no /proc/net/tls_stat to tell kernel TLS was used";
    return "";
}

long kernel_tls_counter(const std::string& name) {
    FILE* stats = std::fopen("/proc/net/tls_stat", "r");
    if (stats == nullptr) return -1;
    char key[64];
    long value = 0;
    long found = -1;
    while (std::fscanf(stats, "%63s %ld", key, &value) == 2) {
        if (name == key) found = value;
    }
    std::fclose(stats);
    return found;
}

std::string client_hello(const std::string& sni) {
    ctx_ptr ctx(SSL_CTX_new(TLS_client_method()));
    ssl_ptr ssl(SSL_new(ctx.get()));
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl.get(), in, out);
    if (!sni.empty()) SSL_set_tlsext_host_name(ssl.get(), sni.c_str());
    SSL_set_connect_state(ssl.get());
    (void)SSL_do_handshake(ssl.get());
    std::string bytes;
    char buffer[4096];
    int n = 0;
    while ((n = BIO_read(out, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(n));
    ERR_clear_error();
    return bytes;
}

Response tls_get(int port, const TestCa& ca, const std::string& host, std::string_view target,
                 const std::vector<std::pair<std::string, std::string>>& extra_headers) {
    std::vector<std::pair<std::string, std::string>> headers{{"Host", host}};
    headers.insert(headers.end(), extra_headers.begin(), extra_headers.end());
    TlsOptions options;
    options.sni = host.substr(0, host.find(':'));
    const TlsReply reply = tls_round_trip(port, ca, make_request("GET", target, headers, "HTTP/1.0"), options);
    return parse_response(reply.bytes);
}

}  // namespace dorv::e2e
