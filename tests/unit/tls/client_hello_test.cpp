// The server name of a ClientHello read from the first bytes of a
// connection: real hellos made by OpenSSL's client, the same hellos cut and
// re-framed, and hand-made ones that break one rule each.
#include "client_hello.h"
#include "hello_peek.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using dv::hello_scan;

template <typename T, void (*Free)(T*)>
struct freer {
    void operator()(T* p) const { Free(p); }
};
using ctx_ptr = std::unique_ptr<SSL_CTX, freer<SSL_CTX, SSL_CTX_free>>;
using ssl_ptr = std::unique_ptr<SSL, freer<SSL, SSL_free>>;

// The first flight of an OpenSSL client: its ClientHello records.
std::string openssl_hello(const char* sni, int max_version = 0) {
    ctx_ptr ctx(SSL_CTX_new(TLS_client_method()));
    if (max_version != 0) SSL_CTX_set_max_proto_version(ctx.get(), max_version);
    ssl_ptr ssl(SSL_new(ctx.get()));
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl.get(), in, out);  // the SSL owns both from here
    if (sni != nullptr) SSL_set_tlsext_host_name(ssl.get(), sni);
    SSL_set_connect_state(ssl.get());
    (void)SSL_do_handshake(ssl.get());
    std::string bytes;
    char buffer[4096];
    int n = 0;
    while ((n = BIO_read(out, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(n));
    return bytes;
}

dv::hello_sni scan(const std::string& bytes) {
    return dv::client_hello_sni(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string be(std::size_t value, int width) {
    std::string out;
    for (int i = width - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

std::string vec(const std::string& body, int width) { return be(body.size(), width) + body; }

std::string extension(int type, const std::string& body) { return be(static_cast<std::size_t>(type), 2) + vec(body, 2); }

std::string sni_extension(const std::string& name) { return extension(0, vec(std::string(1, '\0') + vec(name, 2), 2)); }

// A ClientHello body with the given extension block (none when null).
std::string hello_body(const std::string* extensions) {
    std::string body = "\x03\x03" + std::string(32, 'r');  // version, random
    body += vec("", 1);                                     // session id
    body += vec(std::string("\x13\x01", 2), 2);             // one cipher suite
    body += vec(std::string(1, '\0'), 1);                   // null compression
    if (extensions != nullptr) body += vec(*extensions, 2);
    return body;
}

std::string message(const std::string& body) { return std::string(1, '\x01') + vec(body, 3); }

// The handshake bytes in records of at most `chunk` bytes each.
std::string records(const std::string& handshake, std::size_t chunk = 16384) {
    std::string out;
    for (std::size_t at = 0; at < handshake.size(); at += chunk) {
        const std::string part = handshake.substr(at, chunk);
        out += "\x16\x03\x01" + vec(part, 2);
    }
    return out;
}

std::string hand_made(const std::string& extensions) { return records(message(hello_body(&extensions))); }

TEST(ClientHelloSni, RealHellosNameTheirHost) {
    struct Case {
        const char* sni;
        int max_version;
        hello_scan status;
    };
    const Case cases[] = {
        {"a.test", 0, hello_scan::name},
        {"www.example.org", TLS1_2_VERSION, hello_scan::name},
        {nullptr, 0, hello_scan::no_name},
        {nullptr, TLS1_2_VERSION, hello_scan::no_name},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sni != nullptr ? c.sni : "(no SNI)");
        const std::string hello = openssl_hello(c.sni, c.max_version);
        ASSERT_GT(hello.size(), 100U);
        const dv::hello_sni got = scan(hello);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.name, c.sni != nullptr ? c.sni : "");

        // Every cut is undecided; bytes after the hello change nothing.
        for (std::size_t len = 0; len < hello.size(); ++len) {
            ASSERT_EQ(scan(hello.substr(0, len)).status, hello_scan::more) << "cut at " << len;
        }
        EXPECT_EQ(scan(hello + "\x17\x03\x03garbage").name, got.name);
        // Re-framed in records of 1, 7 and 100 bytes: the same name.
        const std::string handshake = hello.substr(5);
        for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{100}}) {
            const dv::hello_sni reframed = scan(records(handshake, chunk));
            EXPECT_EQ(reframed.status, c.status) << "records of " << chunk;
            EXPECT_EQ(reframed.name, got.name);
        }
    }
}

TEST(ClientHelloSni, EachBrokenRuleIsRefused) {
    const std::string good = sni_extension("a.test");
    ASSERT_EQ(scan(hand_made(good)).name, "a.test");
    EXPECT_EQ(scan(records(message(hello_body(nullptr)))).status, hello_scan::no_name);
    EXPECT_EQ(scan(hand_made(extension(43, "\x02\x03\x04"))).status, hello_scan::no_name);
    EXPECT_EQ(scan(hand_made(extension(10, "") + good)).name, "a.test");

    std::string name_255(255, 'n');
    EXPECT_EQ(scan(hand_made(sni_extension(name_255))).name, name_255);

    std::string wrong_record = hand_made(good);
    wrong_record[0] = '\x17';
    std::string wrong_major = hand_made(good);
    wrong_major[1] = '\x02';
    std::string wrong_message = hand_made(good);
    wrong_message[5] = '\x02';
    std::string long_session = message(hello_body(&good));
    long_session[4 + 34] = 33;
    const std::string two_names = extension(0, vec(std::string(1, '\0') + vec("a.test", 2) + '\0' + vec("b", 2), 2));
    const std::string other_type = extension(0, vec(std::string(1, '\x01') + vec("a.test", 2), 2));
    const std::string empty_list = extension(0, vec("", 2));
    const std::string list_short = extension(0, vec(std::string(1, '\0') + vec("a.test", 2), 2) + "x");
    std::string body = hello_body(&good);
    const std::string padded = extension(21, std::string(6000, '\0')) + good;
    const std::string one_byte_records = records(message(hello_body(&padded)), 1);

    const std::vector<std::pair<const char*, std::string>> bad = {
        {"an application-data record", wrong_record},
        {"record version 2", wrong_major},
        {"a ServerHello", wrong_message},
        {"a session id of 33 bytes", records(long_session)},
        {"no cipher suite", records(message(std::string(body).replace(35, 4, vec("", 2))))},
        {"bytes after the extensions", records(message(body + "x"))},
        {"extensions longer than the message", records(message(body.substr(0, body.size() - 1)))},
        {"a second server_name", hand_made(good + sni_extension("b.test"))},
        {"two names in the list", hand_made(two_names)},
        {"a name type other than host_name", hand_made(other_type)},
        {"an empty name list", hand_made(empty_list)},
        {"bytes after the name list", hand_made(list_short)},
        {"an empty name", hand_made(sni_extension(""))},
        {"a name of 256 bytes", hand_made(sni_extension(std::string(256, 'n')))},
        {"a NUL in the name", hand_made(sni_extension(std::string("a\0b", 3)))},
        {"an empty record", std::string("\x16\x03\x01\x00\x00", 5) + hand_made(good)},
        {"a record over 16 KiB", std::string("\x16\x03\x01\x40\x01", 5)},
        {"a hello over 16 KiB", std::string("\x16\x03\x01\x00\x04\x01\x00\x40\x01", 9)},
        {"a hello in records of one byte over the bound", one_byte_records},
    };
    for (const auto& [what, bytes] : bad) {
        EXPECT_EQ(scan(bytes).status, hello_scan::bad) << what;
    }
}

// The scanner of the first look takes the bytes as they arrive.
TEST(HelloScanner, DecidesOnceFromPieces) {
    const std::string hello = openssl_hello("a.test");
    dv_tls::hello_scanner scanner;
    EXPECT_EQ(scanner.feed(hello.data(), 3), dv::head_scan::more);
    EXPECT_EQ(scanner.feed(hello.data() + 3, 100), dv::head_scan::more);
    EXPECT_EQ(scanner.feed(hello.data() + 103, hello.size() - 103), dv::head_scan::complete);
    EXPECT_EQ(scanner.server_name(), "a.test");
    EXPECT_FALSE(scanner.clear_text());
    EXPECT_EQ(scanner.feed("junk", 4), dv::head_scan::complete) << "a decision stays";

    dv_tls::hello_scanner plain;
    EXPECT_EQ(plain.feed("GET / HTTP/1.1\r\n", 16), dv::head_scan::complete);
    EXPECT_TRUE(plain.clear_text());
    EXPECT_EQ(plain.server_name(), "");

    dv_tls::hello_scanner garbage;
    EXPECT_EQ(garbage.feed("\x16\x03\x01\x00\x00", 5), dv::head_scan::bad);
    EXPECT_EQ(garbage.server_name(), "");

    // A hello in records of one byte each is refused at the input bound.
    const std::string body(dv::kMaxClientHello - 1, 'x');
    const std::string head = std::string("\x01", 1) + be(body.size(), 3);
    const std::string tiny = records(head + body, 1);
    dv_tls::hello_scanner endless;
    dv::head_scan last = dv::head_scan::more;
    std::size_t fed = 0;
    for (; fed < tiny.size() && last == dv::head_scan::more; fed += 6) last = endless.feed(tiny.data() + fed, 6);
    EXPECT_EQ(last, dv::head_scan::bad);
    EXPECT_LE(fed, dv::kMaxClientHelloInput + 6);
}

TEST(ClassifyStreamStart, FirstByteDecides) {
    const std::vector<std::pair<std::string, dv::stream_start>> cases = {
        {"", dv::stream_start::more},
        {"\x16", dv::stream_start::tls_record},
        {"GET / HTTP/1.1\r\n", dv::stream_start::plain_http},
        {"get", dv::stream_start::plain_http},
        {"\x80\x2b\x01", dv::stream_start::other},
        {std::string(1, '\0'), dv::stream_start::other},
        {"\r\nGET", dv::stream_start::other},
    };
    for (const auto& [bytes, want] : cases) {
        EXPECT_EQ(dv::classify_stream_start(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()), want)
            << bytes;
    }
}

}  // namespace
