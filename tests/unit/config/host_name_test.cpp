// Host names compared as DNS has them, and the split of a Host value whose
// name may be an IPv6 literal.
#include <gtest/gtest.h>

#include "host_name.h"

namespace {

TEST(HostName, SameNameInAnyCaseWithOrWithoutTheFinalDot) {
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"two.test", "two.test", true},    {"TWO.test", "two.test", true},
        {"two.test.", "two.test", true},   {"Two.Test.", "two.TEST", true},
        {"two.test..", "two.test", false}, {"two.tes", "two.test", false},
        {"two.test", "two-test", false},   {".", "", true},
        {"[::1]", "[::1]", true},          {"[2001:DB8::1]", "[2001:db8::1]", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dv::same_host_name(c.a, c.b), c.same) << c.a << " " << c.b;
        EXPECT_EQ(dv::same_host_name(c.b, c.a), c.same) << c.b << " " << c.a;
    }
    EXPECT_FALSE(dv::same_host_name("\xc3\x84.test", "\xc3\xa4.test")) << "only ASCII letters have a case";
}

TEST(HostName, SplitAtTheColonThatEndsTheName) {
    const struct {
        const char* value;
        const char* name;
        const char* port;  // null: no colon
    } cases[] = {
        {"a.test", "a.test", nullptr},
        {"a.test:8080", "a.test", "8080"},
        {"a.test:", "a.test", ""},
        {"a.test:1:2", "a.test", "1:2"},
        {"[::1]", "[::1]", nullptr},
        {"[::1]:8080", "[::1]", "8080"},
        {"[::1]:", "[::1]", ""},
        {"[::1", "[::1", nullptr},
        {"[::1]x:80", "[::1]x:80", nullptr},
        {"", "", nullptr},
    };
    for (const auto& c : cases) {
        const auto split = dv::split_name_and_port(c.value);
        EXPECT_EQ(split.name, c.name) << c.value;
        EXPECT_EQ(split.port.has_value(), c.port != nullptr) << c.value;
        if (split.port && c.port != nullptr) {
            EXPECT_EQ(*split.port, c.port) << c.value;
        }
    }
}

}  // namespace
