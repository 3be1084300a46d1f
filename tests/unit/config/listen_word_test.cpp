// The words that Listen takes, and the errors for every other word.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

#include "listen_word.h"
#include "net_address.h"

namespace {

TEST(ListenWord, ThePortAndTheTwoAddressForms) {
    const struct {
        const char* word;
        int family;
        const char* address;
        long port;
    } cases[] = {
        {"8080", AF_INET, "0.0.0.0", 8080},
        {"0", AF_INET, "0.0.0.0", 0},
        {"65616", AF_INET, "0.0.0.0", 65616},  // a bare port keeps what is written; its low 16 bits are bound
        {"2147483647", AF_INET, "0.0.0.0", 2147483647},
        {"127.0.0.2:8080", AF_INET, "127.0.0.2", 8080},
        {"0.0.0.0:1", AF_INET, "0.0.0.0", 1},
        {"[::]:80", AF_INET6, "::", 80},
        {"[::1]:65535", AF_INET6, "::1", 65535},
        {"[2001:DB8::7]:443", AF_INET6, "2001:db8::7", 443},
    };
    for (const auto& c : cases) {
        const dv::listen_word w = dv::read_listen_word(c.word);
        ASSERT_EQ(w.error, nullptr) << c.word << ": " << w.error;
        EXPECT_EQ(w.address.ss_family, c.family) << c.word;
        EXPECT_EQ(dv::address_text(w.address), c.address) << c.word;
        EXPECT_EQ(w.port, c.port) << c.word;
    }
}

TEST(ListenWord, EveryOtherWordIsAnError) {
    const std::string form = "Not a port, ADDRESS:PORT or [ADDRESS]:PORT at line %d";
    const std::string range = "Port out of range at line %d";
    const struct {
        const char* word;
        const std::string& error;
    } cases[] = {
        {"[::1", form},
        {"1.2.3.4:", form},
        {":80", form},
        {"999.1.1.1:80", form},
        {"[::1]:99999", range},
        {"127.0.0.1:0", range},
        {"127.0.0.1:65536", range},
        {"2147483648", range},
        {"99999999999999999999", range},
        {"", form},
        {"80x", form},
        {"-1", range},
        {"-99999999999999999999", range},
        {"-", form},
        {"--1", form},
        {"+80", form},
        {" 80", form},
        {"localhost:80", form},
        {"[127.0.0.1]:80", form},
        {"::1:80", form},
        {"[::1]80", form},
        {"[::1]:", form},
        {"[]:80", form},
        {"[::1%lo]:80", form},
        {"1.2.3.4:8a", form},
        {"[::1]:80:81", form},
    };
    for (const auto& c : cases) {
        const dv::listen_word w = dv::read_listen_word(c.word);
        ASSERT_NE(w.error, nullptr) << c.word;
        EXPECT_EQ(w.error, c.error) << c.word;
    }
}

}  // namespace
