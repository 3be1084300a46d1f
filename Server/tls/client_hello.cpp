// The first byte of a TLS stream and the server name of its ClientHello.
#include "client_hello.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace dv {

namespace {

constexpr unsigned char kHandshakeRecord = 22;
constexpr unsigned char kRecordMajorVersion = 3;
constexpr std::size_t kRecordHeader = 5;
constexpr std::size_t kMaxRecordPayload = 16 * 1024;
constexpr unsigned char kClientHello = 1;
constexpr std::size_t kHandshakeHeader = 4;
constexpr std::size_t kRandom = 32;
constexpr std::size_t kMaxSessionId = 32;
constexpr std::uint16_t kServerNameExtension = 0;
constexpr unsigned char kHostNameType = 0;

bool is_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A cursor over bytes that are all there: every read checks the bounds.
class reader {
public:
    explicit reader(std::string_view bytes) : bytes_(bytes) {}

    std::size_t left() const { return bytes_.size() - at_; }
    // Big-endian, as TLS writes its numbers: the bytes 01 02 with width 2 give 258. A short read
    // consumes nothing and leaves out untouched.
    bool number(std::size_t width, std::size_t& out) {
        if (left() < width) return false;
        out = 0;
        for (std::size_t i = 0; i < width; ++i) out = (out << 8) | static_cast<unsigned char>(bytes_[at_ + i]);
        at_ += width;
        return true;
    }
    bool skip(std::size_t count) {
        if (left() < count) return false;
        at_ += count;
        return true;
    }
    // A vector with a length prefix of `width` bytes.
    bool vector(std::size_t width, std::string_view& out) {
        std::size_t length = 0;
        if (!number(width, length) || left() < length) return false;
        // A view into the reader's bytes, not a copy: it is good only while they live.
        out = bytes_.substr(at_, length);
        at_ += length;
        return true;
    }

private:
    std::string_view bytes_;
    std::size_t at_ = 0;
};

// Copies the name, because the view passed in points into the message buffer that client_hello_sni
// drops on return.
hello_sni decided(hello_scan status, std::string_view name = {}) { return {status, std::string(name)}; }

// The server_name extension's body: exactly one entry, a host name.
hello_sni server_name(std::string_view body) {
    reader r(body);
    std::string_view list;
    // The nested lengths must agree exactly. For an 11-letter name the entry takes 1 + 2 + 11 = 14
    // bytes, so the list's prefix says 14 and the body is 16 bytes long.
    if (!r.vector(2, list) || r.left() != 0 || list.empty()) return decided(hello_scan::bad);
    reader entries(list);
    std::size_t type = 0;
    std::string_view name;
    if (!entries.number(1, type) || type != kHostNameType || !entries.vector(2, name) || entries.left() != 0)
        return decided(hello_scan::bad);
    if (name.empty() || name.size() > kMaxServerName || name.find('\0') != std::string_view::npos)
        return decided(hello_scan::bad);
    return decided(hello_scan::name, name);
}

// The body of a complete ClientHello message.
hello_sni parse_hello(std::string_view body) {
    reader r(body);
    std::string_view session_id;
    std::string_view suites;
    std::string_view compressions;
    // The short-circuit order is the order of the fields on the wire: version, random, session id,
    // cipher suites of two bytes each, compression methods.
    if (!r.skip(2) || !r.skip(kRandom) || !r.vector(1, session_id) || session_id.size() > kMaxSessionId ||
        !r.vector(2, suites) || suites.empty() || suites.size() % 2 != 0 || !r.vector(1, compressions) ||
        compressions.empty()) {
        return decided(hello_scan::bad);
    }
    // A hello may end here without an extensions block, which is valid and simply names no host.
    if (r.left() == 0) return decided(hello_scan::no_name);
    std::string_view extensions;
    if (!r.vector(2, extensions) || r.left() != 0) return decided(hello_scan::bad);
    reader e(extensions);
    hello_sni found = decided(hello_scan::no_name);
    while (e.left() > 0) {
        std::size_t type = 0;
        std::string_view data;
        if (!e.number(2, type) || !e.vector(2, data)) return decided(hello_scan::bad);
        if (type != kServerNameExtension) continue;
        // server_name answers only name or bad, so any status but no_name means that the extension
        // was seen already. The walk goes on after a name, so damage in a later extension still
        // refuses the hello.
        if (found.status != hello_scan::no_name) return decided(hello_scan::bad);  // a second one
        found = server_name(data);
        if (found.status == hello_scan::bad) return found;
    }
    return found;
}

}  // namespace

stream_start classify_stream_start(const unsigned char* data, std::size_t len) {
    // One byte is enough to decide; only an empty buffer asks for more.
    if (len == 0) return stream_start::more;
    if (data[0] == kHandshakeRecord) return stream_start::tls_record;
    return is_letter(data[0]) ? stream_start::plain_http : stream_start::other;
}

// Joins the payloads of the handshake records until the hello is whole, then parses it. Nothing is
// kept between calls, so after hello_scan::more the caller passes the stream again from its first
// byte.
hello_sni client_hello_sni(const unsigned char* data, std::size_t len) {
    if (len > kMaxClientHelloInput) len = kMaxClientHelloInput;
    const std::string_view input(reinterpret_cast<const char*>(data), len);
    // The handshake bytes of the records seen so far, up to the hello's end.
    std::string message;
    std::size_t at = 0;
    std::size_t wanted = 0;  // the whole message, header included, once known
    // 0 can stand for "not known yet" because a known length is at least the 4 header bytes.
    while (wanted == 0 || message.size() < wanted) {
        // The subtraction cannot wrap: at moves on only past records that are wholly in input.
        if (input.size() - at < kRecordHeader) {
            // Not even a record header more within the bound: refused.
            return at + kRecordHeader > kMaxClientHelloInput ? decided(hello_scan::bad) : decided(hello_scan::more);
        }
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(input[at + i]); };
        const std::size_t length = (std::size_t{byte(3)} << 8) | byte(4);
        if (byte(0) != kHandshakeRecord || byte(1) != kRecordMajorVersion || length == 0 ||
            length > kMaxRecordPayload) {
            return decided(hello_scan::bad);
        }
        // Judged by the announced length, so a record that could never fit is refused at once
        // instead of waiting for its bytes.
        if (at + kRecordHeader + length > kMaxClientHelloInput) return decided(hello_scan::bad);
        const std::size_t have = std::min(length, input.size() - at - kRecordHeader);
        message.append(input.substr(at + kRecordHeader, have));
        // The handshake header may itself be split over records, so it is read from the joined
        // bytes, and only once.
        if (wanted == 0 && message.size() >= kHandshakeHeader) {
            const auto m = [&](std::size_t i) { return static_cast<unsigned char>(message[i]); };
            if (m(0) != kClientHello) return decided(hello_scan::bad);
            // A 24-bit length without the header: 00 01 FC gives a body of 508 and a wanted of
            // 512.
            const std::size_t body = (std::size_t{m(1)} << 16) | (std::size_t{m(2)} << 8) | m(3);
            if (body > kMaxClientHello) return decided(hello_scan::bad);
            wanted = kHandshakeHeader + body;
        }
        if (have < length) {
            // The record is cut short: more is needed unless the hello
            // ended inside what is there.
            if (wanted == 0 || message.size() < wanted) return decided(hello_scan::more);
            break;
        }
        at += kRecordHeader + length;
    }
    // The last record may carry bytes beyond the hello; the count cuts them off.
    return parse_hello(std::string_view(message).substr(kHandshakeHeader, wanted - kHandshakeHeader));
}

}  // namespace dv
