// Addresses of both families: which texts are addresses, the standard text
// written back, and prefixes matched, IPv4-mapped clients as IPv4.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "net_address.h"

namespace {

// Parses a literal with the parser under test, so the text, unmapping and prefix tests all depend
// on parse_address. gtest's ASSERT macros need a void function, so this one uses EXPECT: a literal
// that does not parse is reported with its text and the caller goes on.
sockaddr_storage address(const char* text) {
    sockaddr_storage out{};
    EXPECT_TRUE(dv::parse_address(text, out)) << text;
    return out;
}

TEST(NetAddress, OnlyNumericAddressesOfEitherFamilyAreRead) {
    for (const char* good : {"0.0.0.0", "127.0.0.1", "255.255.255.255", "::", "::1", "2001:DB8::1", "::ffff:1.2.3.4",
                             "1:2:3:4:5:6:7:8", "fe80::1:2"}) {
        sockaddr_storage out{};
        EXPECT_TRUE(dv::parse_address(good, out)) << good;
    }
    // Several of these are forms that looser readers such as inet_aton take: fewer than four
    // parts, a leading zero read as octal, a hex part. Here each is refused, as are spaces,
    // brackets, a zone and a prefix length.
    for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ", " ::1", "[::1]", "::1%lo",
                            "1::2::3", "12345::", "1:2:3:4:5:6:7:8:9", "localhost", "1.2.3.4/8", "0x7f.0.0.1"}) {
        sockaddr_storage out{};
        // AF_UNIX is a family the parser has no reason to write, so it shows whether a refused
        // text changed the caller's structure.
        out.ss_family = AF_UNIX;
        EXPECT_FALSE(dv::parse_address(bad, out)) << bad;
        EXPECT_EQ(out.ss_family, AF_UNIX) << bad << ": left untouched";
    }
}

TEST(NetAddress, TextIsTheStandardForm) {
    const struct {
        const char* in;
        const char* text;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"0.0.0.0", "0.0.0.0"},
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // leftmost of two equal runs
        {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},       // the longer run, not the first
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group is no run
        {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},  // mapped, in mixed notation
        {"::1.2.3.4", "::102:304"},                // the deprecated compatible form is not kept
        {"fe80::abcd:ef01", "fe80::abcd:ef01"},
    };
    for (const auto& c : cases) EXPECT_EQ(dv::address_text(address(c.in)), c.text) << c.in;
    // A family that is neither IPv4 nor IPv6 gives an empty text.
    sockaddr_storage other{};
    other.ss_family = AF_UNIX;
    EXPECT_EQ(dv::address_text(other), "");
}

TEST(NetAddress, TextReadsBackAsTheSameAddress) {
    // Every address with a zero group in each position pattern of 8 bits.
    for (unsigned pattern = 0; pattern < 256; ++pattern) {
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        // Bit g of the pattern makes group g zero; otherwise its low byte is g + 1, so a group
        // that moves shows up. Pattern 6 clears groups 1 and 2, giving 1:0:0:4:5:6:7:8.
        for (int g = 0; g < 8; ++g)
            v6.sin6_addr.s6_addr[2 * g + 1] = (pattern >> g) & 1 ? 0 : static_cast<uint8_t>(g + 1);
        sockaddr_storage in{};
        std::memcpy(&in, &v6, sizeof v6);
        const std::string text = dv::address_text(in);
        sockaddr_storage back{};
        ASSERT_TRUE(dv::parse_address(text, back)) << text;
        // The bytes are compared, not the texts, so a wrongly shortened text cannot pass by being
        // written the same way twice.
        EXPECT_EQ(std::memcmp(&reinterpret_cast<sockaddr_in6&>(back).sin6_addr, &v6.sin6_addr, 16), 0) << text;
        EXPECT_EQ(text.find(":::"), std::string::npos) << text;
    }
}

TEST(NetAddress, UnmappedKeepsThePort) {
    sockaddr_storage mapped = address("::ffff:10.1.2.3");
    // The port is set by hand, in network order, because the parsed text carries none.
    reinterpret_cast<sockaddr_in6&>(mapped).sin6_port = htons(4242);
    const sockaddr_storage plain = dv::unmapped(mapped);
    ASSERT_EQ(plain.ss_family, AF_INET);
    EXPECT_EQ(dv::address_text(plain), "10.1.2.3");
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in&>(plain).sin_port), 4242);
    // An IPv6 address that is not mapped comes back unchanged.
    EXPECT_EQ(dv::address_text(dv::unmapped(address("::1"))), "::1");
}

TEST(NetAddress, PrefixesMatchTheirFamilyAndBits) {
    const struct {
        const char* prefix;
        const char* client;
        bool inside;
    } cases[] = {
        {"192.168.0.0/16", "192.168.200.7", true},
        {"192.168.0.0/16", "192.169.0.1", false},
        {"192.168.1.1/16", "192.168.9.9", true},  // bits past the prefix do not count
        {"10.0.0.0/7", "11.255.0.1", true},
        {"10.0.0.0/7", "12.0.0.1", false},
        {"203.0.113.7", "203.0.113.7", true},
        {"203.0.113.7", "203.0.113.8", false},
        {"0.0.0.0/0", "1.2.3.4", true},
        {"0.0.0.0/0", "::1", false},  // no prefix spans both families
        {"::/0", "1.2.3.4", false},
        {"::1", "::1", true},
        {"::1", "::2", false},
        {"2001:db8::/32", "2001:db8:ffff::1", true},
        {"2001:db8::/33", "2001:db8:8000::1", false},
        {"127.0.0.0/8", "::ffff:127.0.0.1", true},  // a mapped client is its IPv4 address
        {"127.0.0.1", "::ffff:127.0.0.2", false},
        {"::ffff:127.0.0.0/104", "127.9.9.9", true},  // and so is a mapped prefix
        {"::ffff:0:0/96", "8.8.8.8", true},
        {"::/64", "::ffff:127.0.0.1", false},
    };
    for (const auto& c : cases) {
        const auto prefix = dv::parse_prefix(c.prefix);
        // Stops the test here, since the next line dereferences the result.
        ASSERT_TRUE(prefix) << c.prefix;
        EXPECT_EQ(dv::prefix_contains(*prefix, address(c.client)), c.inside) << c.prefix << " " << c.client;
    }
}

TEST(NetAddress, OtherWordsAreNoPrefix) {
    // 33 and 129 are the first lengths past the 32 and 128 bits of the two families. A sign, a
    // space or trailing letters around the length are refused too, though strtol would accept
    // them.
    for (const char* bad : {"all", "", "/8", "10.0.0.0/", "10.0.0.0/33", "::/129", "10.0.0.0/8/8", "10.0.0.0/+8",
                            "10.0.0.0/1000", "10.0.0.0/ 8", "example.com", "10.0.0.0/8x"}) {
        EXPECT_FALSE(dv::parse_prefix(bad)) << bad;
    }
}

}  // namespace
