// The listing's template expander and its per-row texts.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "dirindex_text.h"
#include "dv_server.h"

namespace {

TEST(Addstring, ExpandsEveryDirectiveAndAppendsToTheText) {
    // The text starts as a null pointer. addstring() gets the pointer's address because the text
    // may move as it grows, and the caller frees the result.
    char* page = nullptr;
    addstring(&page, "<%s>", "a&b");
    // %h escapes the angle brackets and the ampersand but leaves double quotes alone.
    addstring(&page, "[%h]", "<a href=\"x\">&</a>");
    addstring(&page, "[%l]", "a b#c");
    addstring(&page, "[%d|%d]", -42, 0);
    // The unknown %x yields nothing and takes no argument, so "done" still reaches %s. A lone
    // percent sign at the end, as in the next call, is dropped too.
    addstring(&page, "100%% %x%s", "done");
    addstring(&page, "end%");
    ASSERT_NE(page, nullptr);
    EXPECT_STREQ(page, "<a&b>[&lt;a href=\"x\"&gt;&amp;&lt;/a&gt;][a%20b%23c][-42|0]100% doneend");
    std::free(page);
}

TEST(Addstring, PercentInAValueIsNotInterpreted) {
    char* page = nullptr;
    addstring(&page, "%s|%h", "%d%s", "%h");
    ASSERT_NE(page, nullptr);
    EXPECT_STREQ(page, "%d%s|%h");
    std::free(page);
}

TEST(SizeText, UnitsAndOneDecimal) {
    const std::uint64_t kib = 1024;
    struct Case {
        std::uint64_t size;
        const char* text;
    };
    // The unit is chosen before rounding: 1,048,575 bytes are still below 1M, and 1023.999K prints
    // as "1024.0K". From 1024 to the fifth power on, the text is empty.
    const Case cases[] = {
        {0, "0"},
        {1023, "1023"},
        {1024, "1.0K"},
        {1536, "1.5K"},
        {kib * kib - 1, "1024.0K"},
        {kib * kib, "1.0M"},
        {kib * kib * kib - 1, "1024.0M"},
        {kib * kib * kib, "1.0G"},
        {5 * kib * kib * kib, "5.0G"},  // past 32 bits
        {kib * kib * kib * kib, "1.0T"},
        {kib * kib * kib * kib * kib - 1, "1024.0T"},
        {kib * kib * kib * kib * kib, ""},
        {UINT64_MAX, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(dv::size_text(c.size), c.text);
    }
}

TEST(DisplayName, LongNamesAreCutTo31Bytes) {
    const std::string n31(31, 'f');
    const std::string n32(32, 'f');
    const std::string d31 = std::string(30, 'd') + "/";
    const std::string d32 = std::string(31, 'd') + "/";
    EXPECT_EQ(dv::display_name(n31), n31);
    EXPECT_EQ(dv::display_name(n32), std::string(28, 'f') + "...");
    EXPECT_EQ(dv::display_name(d31), d31);
    // A directory keeps its slash after the dots: 27 + 3 + 1 = 31 bytes, the same total as 28 + 3
    // for a file.
    EXPECT_EQ(dv::display_name(d32), std::string(27, 'd') + ".../");
    EXPECT_EQ(dv::display_name("../"), "../");
    // Bytes, not characters: a multi-byte name is cut inside a character.
    std::string utf8;
    // Sixteen two-byte characters make 32 bytes, so the name is cut although it has few
    // characters.
    for (int i = 0; i < 16; ++i) utf8 += "\xc3\xa9";
    EXPECT_EQ(dv::display_name(utf8), utf8.substr(0, 28) + "...");
}

}  // namespace
