// The PROXY protocol header of both versions: the client it names, what
// follows it left alone, every cut-short header waiting for more, and the
// malformed ones refused as early as they can be told.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "net_address.h"
#include "proxy_header.h"

namespace {

using bytes = std::vector<uint8_t>;

// Copies the characters without a terminating zero, so size() is exactly the number of bytes on
// the wire.
bytes of(const std::string& text) { return bytes(text.begin(), text.end()); }

// Written as bytes because it holds a zero, at which a conversion from a C string would end.
const bytes kSignature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

// Builds a version 2 header: signature, version and command, family, then the body length in two
// bytes, high byte first (36 becomes 0x00 0x24). The length is taken from the body given, so a
// body too short for its family is still a complete header, and its refusal cannot come from
// missing bytes.
bytes v2(uint8_t version_command, uint8_t family, const bytes& body) {
    bytes out = kSignature;
    out.push_back(version_command);
    out.push_back(family);
    out.push_back(static_cast<uint8_t>(body.size() >> 8));
    out.push_back(static_cast<uint8_t>(body.size() & 0xff));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

const bytes kTcp4Body = {192, 0, 2, 7, 127, 0, 0, 1, 0x30, 0x39, 0x1f, 0x90};  // 192.0.2.7:12345 -> 127.0.0.1:8080

// Two 16-byte addresses, source first, then two 2-byte ports make 36 bytes. Ports are big-endian:
// 0xd431 is 212 * 256 + 49 = 54321.
bytes tcp6_body() {
    bytes body(36, 0);
    body[0] = 0x20, body[1] = 0x01, body[2] = 0x0d, body[3] = 0xb8, body[15] = 0x05;  // 2001:db8::5
    body[31] = 1;                                                                     // ::1
    body[32] = 0xd4, body[33] = 0x31, body[34] = 0x00, body[35] = 0x50;               // 54321 -> 80
    return body;
}

dv::proxy_header parse(const bytes& b) { return dv::parse_proxy_header(b.data(), b.size()); }

// Address and port as one text, so a single comparison checks both. The port is read through the
// structure of its family and turned from network order; anything but AF_INET6 is read as IPv4, so
// call it only when the header has addresses.
std::string source(const dv::proxy_header& h) {
    const int port = h.source.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6&>(h.source).sin6_port)
                                                    : ntohs(reinterpret_cast<const sockaddr_in&>(h.source).sin_port);
    return dv::address_text(h.source) + " " + std::to_string(port);
}

TEST(ProxyHeader, WholeHeadersNameTheClientAndStopAtTheirEnd) {
    const struct {
        bytes header;
        bool has_addresses;
        const char* client;
    } cases[] = {
        {of("PROXY TCP4 192.0.2.7 127.0.0.1 12345 8080\r\n"), true, "192.0.2.7 12345"},
        {of("PROXY TCP6 2001:db8::5 ::1 54321 80\r\n"), true, "2001:db8::5 54321"},
        {of("PROXY UNKNOWN\r\n"), false, ""},
        {of("PROXY UNKNOWN ffff::1 ::1 1 2\r\n"), false, ""},
        {v2(0x21, 0x11, kTcp4Body), true, "192.0.2.7 12345"},
        {v2(0x21, 0x21, tcp6_body()), true, "2001:db8::5 54321"},
        {v2(0x20, 0x00, {}), false, ""},             // LOCAL: a health check of the balancer's own
        {v2(0x20, 0x11, kTcp4Body), false, ""},      // LOCAL ignores what it carries
        {v2(0x21, 0x00, {}), false, ""},             // unspecified family
        {v2(0x21, 0x31, bytes(216, 0)), false, ""},  // a Unix socket
    };
    // The extension is a type byte, a two-byte length of 2 and two bytes of value. The body grows
    // from 12 to 17 bytes, and the header to 16 + 17 = 33, which the reported length must cover in
    // full.
    bytes tlv = kTcp4Body;
    tlv.insert(tlv.end(), {0x01, 0x00, 0x02, 'h', '2'});  // an ALPN extension is passed over
    const bytes with_tlv = v2(0x21, 0x11, tlv);
    for (const auto& c : cases) {
        // A request follows each header, so the parser must find the header's end itself: a length
        // equal to the whole input would fail.
        bytes input = c.header;
        const std::string request = "GET / HTTP/1.0\r\n\r\n";
        input.insert(input.end(), request.begin(), request.end());
        const dv::proxy_header h = parse(input);
        ASSERT_EQ(h.status, dv::proxy_status::done) << std::string(c.header.begin(), c.header.end());
        EXPECT_EQ(h.length, c.header.size());
        EXPECT_EQ(h.has_addresses, c.has_addresses);
        if (c.has_addresses) {
            EXPECT_EQ(source(h), c.client);
        }
    }
    const dv::proxy_header h = parse(with_tlv);
    ASSERT_EQ(h.status, dv::proxy_status::done);
    EXPECT_EQ(h.length, with_tlv.size());
    EXPECT_EQ(source(h), "192.0.2.7 12345");
}

TEST(ProxyHeader, EveryCutShortHeaderWaitsForMore) {
    for (const bytes& whole : {of("PROXY TCP6 2001:db8::5 ::1 54321 80\r\n"), v2(0x21, 0x21, tcp6_body())}) {
        // Runs from no bytes at all to one short of the whole, which for the version 2 header is 0
        // to 51 of 16 + 36 = 52. The full size is left out because it would be done.
        for (std::size_t size = 0; size < whole.size(); ++size) {
            // The buffer still holds the whole header, so only the size passed tells the parser
            // where its input stops.
            EXPECT_EQ(dv::parse_proxy_header(whole.data(), size).status, dv::proxy_status::incomplete) << size;
        }
    }
}

TEST(ProxyHeader, MalformedHeadersAreRefused) {
    // 11 bytes, one less than two IPv4 addresses and two ports need.
    bytes bad_tcp4 = kTcp4Body;
    bad_tcp4.pop_back();
    // Some entries are cut short yet must be malformed, not incomplete: PROXX and the last one
    // both go wrong at their fifth byte, and no further input could mend them. In version 2 the
    // high half of the first byte after the signature is the version and the low half the command,
    // so 0x11 and 0x22 each spoil one of them.
    const bytes cases[] = {
        of("GET / HTTP/1.0\r\n"),
        of("PROXX"),
        of("PROXY\r\n"),
        of("PROXY TCP4 192.0.2.7 127.0.0.1 12345 8080\n"),
        of("PROXY TCP4 192.0.2.7 127.0.0.1 12345 8080 \r\n"),
        of("PROXY TCP4 192.0.2.7 127.0.0.1 12345\r\n"),
        of("PROXY TCP4  192.0.2.7 127.0.0.1 12345 8080\r\n"),
        of("PROXY TCP4 ::1 127.0.0.1 12345 8080\r\n"),
        of("PROXY TCP6 192.0.2.7 ::1 12345 8080\r\n"),
        of("PROXY TCP4 192.0.2.7 127.0.0.1 65536 8080\r\n"),
        of("PROXY TCP4 192.0.2.7 127.0.0.1 -1 8080\r\n"),
        of("PROXY UDP4 192.0.2.7 127.0.0.1 1 2\r\n"),
        of("PROXY \r\n"),
        of("PROXY UNKNOWN" + std::string(100, ' ')),  // 107 bytes and no line end
        v2(0x11, 0x11, kTcp4Body),                    // version 1 in a version-2 head
        v2(0x22, 0x11, kTcp4Body),                    // no such command
        v2(0x21, 0x12, kTcp4Body),                    // a datagram
        v2(0x21, 0x11, bad_tcp4),                     // too short for its family
        v2(0x21, 0x21, kTcp4Body),
        v2(0x21, 0x41, kTcp4Body),
        v2(0x21, 0x11, bytes(dv::kProxyV2MaxBody + 1, 0)),
        {0x0D, 0x0A, 0x0D, 0x0A, 0x01},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse(c).status, dv::proxy_status::malformed) << std::string(c.begin(), c.end());
    }
    // The longest version 1 header that is accepted: 13 characters, 92 spaces and the two bytes of
    // the line end make 107.
    EXPECT_EQ(parse(of("PROXY UNKNOWN" + std::string(92, ' ') + "\r\n")).status, dv::proxy_status::done)
        << "107 bytes with the line end";
}

}  // namespace
