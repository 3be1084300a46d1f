// Text helpers: the results callers see, byte for byte.
#include "cm_string.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cm_alloc.h"

namespace {

// Takes ownership of a heap text and returns it as a std::string.
std::string take(char* s) {
    // The owner releases the block on return, after the result has been copied out of it. A null
    // text fails the test and reads as empty, so every use of this helper also checks that the
    // call gave a text.
    cm_text owner(s);
    EXPECT_NE(s, nullptr);
    return s != nullptr ? std::string(s) : std::string();
}

// Runs cm_split and copies the words out before the list is released. A null list fails the test
// and gives no words, so it is not mistaken for a valid empty list.
std::vector<std::string> split(const char* str, const char* by = " \t") {
    cm_word_list list(cm_split(str, by));
    std::vector<std::string> words;
    EXPECT_NE(list, nullptr);
    for (char** p = list.get(); p != nullptr && *p != nullptr; ++p) words.emplace_back(*p);
    return words;
}

using Words = std::vector<std::string>;

TEST(StringJoin, NullArgumentsCountAsEmpty) {
    EXPECT_EQ(take(cm_strcat(nullptr, nullptr)), "");
    EXPECT_EQ(take(cm_strcat("ab", nullptr)), "ab");
    EXPECT_EQ(take(cm_strcat(nullptr, "cd")), "cd");
    EXPECT_EQ(take(cm_strcat("ab", "cd")), "abcd");
    EXPECT_EQ(take(cm_strcat3("a", nullptr, "b")), "ab");
    EXPECT_EQ(take(cm_strcat3(nullptr, nullptr, nullptr)), "");
    EXPECT_EQ(take(cm_strcat3("x", "y", "z")), "xyz");
    EXPECT_EQ(take(cm_strdup(nullptr)), "");
    EXPECT_EQ(take(cm_strdup("copy")), "copy");
}

// Writing to the copy shows that it is writable and shares no bytes with its source. The raw
// pointer has no owner here, so it is freed by hand.
TEST(StringJoin, ResultIsANewBlock) {
    const char text[] = "same";
    char* copy = cm_strdup(text);
    EXPECT_NE(copy, text);
    copy[0] = 'S';
    EXPECT_STREQ(text, "same");
    std::free(copy);
}

TEST(StringSuffix, Table) {
    struct Case {
        const char* str;
        const char* end;
        bool exact;
        bool nocase;
    };
    // An end longer than the text, as "abc" for "c", never matches, and an empty end matches even
    // the empty text. A row with exact set has nocase set too, since folding can only add matches.
    const Case cases[] = {
        {"abc", "", true, true},
        {"", "", true, true},
        {"c", "abc", false, false},
        {"abc", "bc", true, true},
        {"abc", "abc", true, true},
        {"abc", "BC", false, true},
        {"INDEX.HTML", ".html", false, true},
        {"index.html", ".htm", false, false},
        {"a\xC9", "\xE9", false, false},  // no folding outside ASCII
        {"a[", "{", false, false},        // '[' and '{' differ by 0x20 but are not letters
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.str) + " / " + c.end);
        EXPECT_EQ(cm_endswith(c.str, c.end), c.exact);
        EXPECT_EQ(cm_nocase_endswith(c.str, c.end), c.nocase);
    }
}

TEST(StringTrim, Table) {
    struct Case {
        const char* in;
        const char* start;
        const char* end;
        const char* both;
    };
    // Blanks and tabs are the only bytes trimmed, and only at the ends: the blank inside "a b"
    // stays. A text of blanks alone gives an empty text, not null, which take() would report.
    const Case cases[] = {
        {" \t a b \t", "a b \t", " \t a b", "a b"},
        {"   ", "", "", ""},
        {"", "", "", ""},
        {"x", "x", "x", "x"},
        {" x\r", "x\r", " x\r", "x\r"},  // a carriage return is not a blank
        {"\n x \n", "\n x \n", "\n x \n", "\n x \n"},
        {"\v\fx", "\v\fx", "\v\fx", "\v\fx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("input «") + c.in + "»");
        EXPECT_EQ(take(cm_trimstart(c.in)), c.start);
        EXPECT_EQ(take(cm_trimend(c.in)), c.end);
        EXPECT_EQ(take(cm_trim(c.in)), c.both);
    }
}

TEST(StringSplit, Table) {
    struct Case {
        const char* in;
        Words words;
    };
    // Quotes group bytes and are dropped, but do not begin or end a word: "ab'c d'e" reads ab,
    // then "c d" with its blank kept, then e, and gives the one word "abc de". An empty pair adds
    // nothing, so "''" alone makes no word and "x''y" gives "xy".
    const Case cases[] = {
        {"  Listen   80 ", {"Listen", "80"}},
        {"", {}},
        {"  ", {}},
        {"\t \t", {}},
        {"one", {"one"}},
        {"a\tb", {"a", "b"}},
        {"a 'b c' d", {"a", "b c", "d"}},
        {"a \"b c\" d", {"a", "b c", "d"}},
        {"ab'c d'e", {"abc de"}},
        {"ab\"c d\"e", {"abc de"}},
        {"''", {}},
        {"\"\"", {}},
        {"a '' b", {"a", "b"}},
        {"a \"\" b", {"a", "b"}},
        {"x''y", {"xy"}},
        {"'a \"b' c", {"a \"b", "c"}},  // a double quote inside single quotes is a character
        {"\"a 'b\" c", {"a 'b", "c"}},  // and the other way round
        {"'it''s'", {"its"}},
        {"C:\\dir\\ x", {"C:\\dir\\", "x"}},  // no escape character
        {"a\r", {"a\r"}},
        {"\xE9t\xE9 x", {"\xE9t\xE9", "x"}},
        // A quote still open at the end keeps the unfinished word.
        {"a 'b c", {"a", "b c"}},
        {"a \"b c  ", {"a", "b c  "}},
        {"a '", {"a"}},
        {"x\"", {"x"}},
        {"\"'", {"'"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("input «") + c.in + "»");
        EXPECT_EQ(split(c.in), c.words);
    }
}

// Each byte of the second argument is a separator by itself. Runs of them and one at the end make
// no empty words, an empty set leaves the text whole, and quotes protect whichever separators are
// in use: 'x;y' stays one word.
TEST(StringSplit, OtherSeparators) {
    EXPECT_EQ(split("a,b,,c,", ","), (Words{"a", "b", "c"}));
    EXPECT_EQ(split("a b", ","), (Words{"a b"}));
    EXPECT_EQ(split("a b", ""), (Words{"a b"}));
    EXPECT_EQ(split("k=v;'x;y'", "=;"), (Words{"k", "v", "x;y"}));
}

TEST(StringSplit, EmptyListHoldsOnlyTheTerminator) {
    // The raw list is read here, not through split(), so that the null in slot 0 is seen directly.
    // Without an owner the list must be given back with cm_free_list.
    char** list = cm_split("   ", " ");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[0], nullptr);
    cm_free_list(list);
    cm_free_list(nullptr);  // ignored
}

TEST(StringSplit, LongLineKeepsEveryWord) {
    std::string line;
    constexpr int kWords = 5000;
    // Each word is followed by a blank and a tab, so a pair of separators read as two breaks would
    // show up in the count. The words run from "w0" to "w4999".
    for (int i = 0; i < kWords; ++i) line.append("w").append(std::to_string(i)).append(" \t");
    const Words words = split(line.c_str());
    ASSERT_EQ(words.size(), static_cast<size_t>(kWords));
    EXPECT_EQ(words.front(), "w0");
    EXPECT_EQ(words.back(), std::string("w").append(std::to_string(kWords - 1)));
}

TEST(StringCaseEqual, Table) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    // Null equals nothing, not even another null, while two empty texts are equal. '@' and '`',
    // like '[' and '{', differ by 0x20 just as letter cases do, so folding by that bit alone would
    // wrongly match them.
    const Case cases[] = {
        {nullptr, nullptr, false},  {"a", nullptr, false},
        {nullptr, "a", false},      {"", "", true},
        {"Listen", "LISTEN", true}, {"a", "ab", false},
        {"ab", "a", false},         {"documentroot", "DocumentRoot", true},
        {"\xC9", "\xE9", false},  // only ASCII letters fold
        {"@", "`", false},          {"[", "{", false},
        {"Z", "z", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.a ? c.a : "(null)") << " / " << (c.b ? c.b : "(null)"));
        EXPECT_EQ(cm_strcaseequ(c.a, c.b), c.equal);
    }
}

TEST(StringHex, Table) {
    struct Case {
        const char* str;
        int len;
        int value;
    };
    // Each byte shifts the value by four bits and adds its digit; one that is no hex digit adds 0
    // but still shifts, so "4g" is 4 * 16 + 0 = 64. A length of zero or less gives 0. The literal
    // with \xE9 is split because the 1 would otherwise join the escape.
    const Case cases[] = {
        {"4F", 2, 79},
        {"4g", 2, 64},
        {"zz", 2, 0},
        {"ff", 2, 255},
        {"Ab", 2, 171},
        {"4F", 1, 4},
        {"4F", 0, 0},
        {"4F", -3, 0},
        {"09", 2, 9},
        {"7fffffff", 8, INT_MAX},
        {"\xE9"
         "1",
         2, 1},
        {"1", 2, 16},  // the NUL counts as 0 and is read
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.str << " len " << c.len);
        EXPECT_EQ(cm_hex(c.str, c.len), c.value);
    }
}

TEST(StringHex, ManyDigitsWrapWithoutFault) {
    // More digits than 32 bits hold: defined, 32-bit wrapped result.
    EXPECT_EQ(cm_hex("100000000", 9), 0);
    // All 32 bits are set, which reads as -1 in an int. The nine digits above are 2 to the 32nd,
    // whose low 32 bits are 0.
    EXPECT_EQ(cm_hex("ffffffff", 8), -1);
}

TEST(StringAtoi, Table) {
    struct Case {
        const char* str;
        int value;
    };
    // Leading white space is skipped, one sign may follow, and reading stops at the first byte
    // that is no digit. The sign must touch its number, so "- 5" is 0. Values outside int stop at
    // the nearer limit instead of wrapping, and leading zeros do not count towards it.
    const Case cases[] = {
        {"80", 80},
        {"  \t\n42", 42},
        {"-7", -7},
        {"+9", 9},
        {"12abc", 12},
        {"abc", 0},
        {"", 0},
        {"- 5", 0},
        {"2147483647", INT_MAX},
        {"-2147483648", INT_MIN},
        {"2147483648", INT_MAX},
        {"-2147483649", INT_MIN},
        {"99999999999999999999999", INT_MAX},
        {"-99999999999999999999999", INT_MIN},
        {"0000000000000000000000080", 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.str);
        EXPECT_EQ(cm_atoi(c.str), c.value);
    }
}

// Only '<', '>' and '&' are replaced; both kinds of quote pass unchanged. Text that already looks
// escaped is escaped again, so "&amp;" shows on a page just as it was given. Escaping the same
// text twice therefore changes it.
TEST(StringEscape, Html) {
    EXPECT_EQ(take(cm_html_escape("a<b>&'")), "a&lt;b&gt;&amp;'");
    EXPECT_EQ(take(cm_html_escape("\"q\"")), "\"q\"");
    EXPECT_EQ(take(cm_html_escape("")), "");
    EXPECT_EQ(take(cm_html_escape("&amp;")), "&amp;amp;");
    EXPECT_EQ(take(cm_html_escape("<<<>>>")), "&lt;&lt;&lt;&gt;&gt;&gt;");
}

TEST(StringEscape, UrlExample) {
    EXPECT_EQ(take(cm_url_escape("a b/c?d=e%")), "a b/c%3Fd%3De%25");
    EXPECT_EQ(take(cm_url_escape("\xE9")), "\xE9");
    EXPECT_EQ(take(cm_url_escape("")), "");
}

TEST(StringEscape, UrlEveryByte) {
    // Byte 0 is left out because it would end the C text.
    for (int c = 1; c <= 0xFF; ++c) {
        const char in[2] = {static_cast<char>(c), '\0'};
        // The encoded bytes are '!' to ',' and ':' to '@'. A blank, '-', '.', '/', digits,
        // letters, control bytes and bytes above 0x7F stay as they are.
        const bool encoded = (c >= 0x21 && c <= 0x2C) || (c >= 0x3A && c <= 0x40);
        // Room for '%', two hex digits and the terminator.
        char expected[4];
        if (encoded)
            std::snprintf(expected, sizeof expected, "%%%02X", c);
        else
            std::snprintf(expected, sizeof expected, "%c", c);
        SCOPED_TRACE(testing::Message() << "byte " << c);
        EXPECT_EQ(take(cm_url_escape(in)), expected);
    }
}

// The appenders give the bytes of the C functions, after what the string
// already holds, also for text with NUL bytes inside a view.
TEST(StringEscape, AppendersMatchTheCopies) {
    std::string every_byte;
    // The bytes start at 1 because the copying functions take C texts, which end at a NUL. The NUL
    // inside a view is checked separately below.
    for (int c = 1; c <= 0xFF; ++c) every_byte.push_back(static_cast<char>(c));
    const std::string inputs[] = {"",  "plain",      "a<b>&'\"", "&&&",
                                  "<", "a b/c?d=e%", every_byte, "x&" + every_byte + "<y"};
    for (const std::string& in : inputs) {
        SCOPED_TRACE(testing::Message() << "input of " << in.size() << " bytes");
        // The text already there must survive, which shows that the appender adds to its string
        // and does not replace it.
        std::string html = "head:";
        cm_append_html_escaped(html, in);
        EXPECT_EQ(html, "head:" + take(cm_html_escape(in.c_str())));
        std::string url = "head:";
        cm_append_url_escaped(url, in);
        EXPECT_EQ(url, "head:" + take(cm_url_escape(in.c_str())));
    }
    std::string with_nul;
    // The length is given because a view made from the literal alone would end at the NUL. The 3
    // bytes become 6: 'a', the NUL and the four of "&lt;".
    cm_append_html_escaped(with_nul, std::string_view("a\0<", 3));
    EXPECT_EQ(with_nul, std::string("a\0&lt;", 6));
}

// The listing tells its length before it makes its rows: the counted
// lengths are those of what the appenders append, byte for byte.
TEST(StringEscape, EscapedLengthsAreTheAppendedLengths) {
    std::string every_byte;
    // Byte 0 is included here, since the length functions and the appenders both take views.
    for (int c = 0; c <= 0xFF; ++c) every_byte.push_back(static_cast<char>(c));
    const std::string inputs[] = {"", "plain", "a<b>&'\"", "&&&", "x y/%z?#", "\xc3\xa9", every_byte};
    for (const std::string& in : inputs) {
        SCOPED_TRACE(testing::Message() << "input of " << in.size() << " bytes");
        std::string html;
        cm_append_html_escaped(html, in);
        // For "&&&" the HTML length is 3 * 5 = 15, and the link length below is 3 * 3 = 9. A rule
        // changed in an appender must change in its length function too, or the two sides part
        // here.
        EXPECT_EQ(cm_html_escaped_length(in), html.size());
        std::string link;
        cm_append_link_escaped(link, in);
        EXPECT_EQ(cm_link_escaped_length(in), link.size());
    }
}

// A path in a URI keeps pchar and '/'; a listing link keeps only the
// unreserved bytes and '/'.
TEST(StringEscape, PathAndLinkEscapes) {
    const auto path = [](std::string_view in) {
        std::string out;
        cm_append_path_escaped(out, in);
        return out;
    };
    const auto link = [](std::string_view in) {
        std::string out;
        cm_append_link_escaped(out, in);
        return out;
    };
    EXPECT_EQ(path("/AZaz09-._~!$&'()*+,;=:@/"), "/AZaz09-._~!$&'()*+,;=:@/");
    EXPECT_EQ(path(" \"#%<>?[\\]^`{|}"), "%20%22%23%25%3C%3E%3F%5B%5C%5D%5E%60%7B%7C%7D");
    // The explicit length keeps the leading NUL, which must come out as %00 like other control
    // bytes.
    EXPECT_EQ(path(std::string_view("\0\t\x1f\x7f\x80\xff", 6)), "%00%09%1F%7F%80%FF");
    EXPECT_EQ(link("/AZaz09-._~/"), "/AZaz09-._~/");
    EXPECT_EQ(link("!$&'()*+,;=:@"), "%21%24%26%27%28%29%2A%2B%2C%3B%3D%3A%40");
    EXPECT_EQ(link(" #%?\xc3\xa9\t"), "%20%23%25%3F%C3%A9%09");
    // Every byte the path escape encodes, the link escape encodes too.
    for (int c = 0; c <= 0xFF; ++c) {
        // The count and byte form of the constructor makes a one-byte string even for byte 0.
        const std::string one(1, static_cast<char>(c));
        // A result that differs from its input means the byte was encoded. The check runs one way
        // only: '!' stays in a path but becomes %21 in a link.
        if (path(one) != one) {
            EXPECT_EQ(link(one), path(one)) << c;
        }
    }
}

}  // namespace

namespace {

// Running out of memory ends the process with a message instead of handing a
// null text to a caller that cannot test for it.
TEST(StringAllocDeathTest, ExhaustionAbortsWithMessage) {
    // The threadsafe style runs the test program anew for each death check instead of going on
    // from a plain fork.
    testing::GTEST_FLAG(death_test_style) = "threadsafe";
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator reports an impossible size itself.
    const char* expected = "";
#else
    // The text is a regular expression, so the parentheses of the message are escaped; the byte
    // count may be any number.
    const char* expected = "dorv: out of memory \\([0-9]+ bytes\\)";
#endif
    // Half of the largest size_t is more than an allocator can give, so the request fails without
    // using up the machine's memory.
    EXPECT_DEATH(cm_xmalloc(static_cast<size_t>(-1) / 2), expected);
    // The text is one character long, yet the call must end the same way: the count passed in, not
    // the text, sets the size asked for.
    EXPECT_DEATH(cm_xstrndup("x", static_cast<size_t>(-1) / 2), expected);
}

}  // namespace
