// What the handler reads from a request and what it writes to the log and
// into the redirect's Location header.
#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "handler_request.h"

namespace {

TEST(AccessLine, PiecesJoinedInOrder) {
    EXPECT_EQ(dv::access_line("Tue, 22 Dec 2026 01:00:00 UTC", "GET", "/a.txt", "HTTP/1.1", "curl/8"),
              " - [Tue, 22 Dec 2026 01:00:00 UTC] \"GET /a.txt HTTP/1.1\" \"curl/8\"");
    // An empty agent still leaves its pair of quotes, so the line keeps its shape.
    EXPECT_EQ(dv::access_line("T", "GET", "/", "HTTP/1.0", ""), " - [T] \"GET / HTTP/1.0\" \"\"");
}

TEST(AccessLine, BytesThatCouldForgeOrSplitALineAreEscaped) {
    struct Case {
        std::string method, path, agent, expected;
    };
    // Control bytes, 0x7F, the double quote and the backslash become \xHH with uppercase digits.
    // Escaping the backslash keeps a literal "\x0A" sent by a client distinct from an escaped line
    // feed, and escaping the quote keeps a value from closing its own field.
    const Case cases[] = {
        {"GET", "/a\r\n[x] forged", "", " - [T] \"GET /a\\x0D\\x0A[x] forged HTTP/1.1\" \"\""},
        {"GET", "/", "a\" \"b", " - [T] \"GET / HTTP/1.1\" \"a\\x22 \\x22b\""},
        {"GE\\T", "/\x7f\x01", "tab\there", " - [T] \"GE\\x5CT /\\x7F\\x01 HTTP/1.1\" \"tab\\x09here\""},
        // Bytes above 0x7F and the rest of ASCII pass unchanged.
        {"GET", "/caf\xc3\xa9 %x'", "<ua>", " - [T] \"GET /caf\xc3\xa9 %x' HTTP/1.1\" \"<ua>\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(dv::access_line("T", c.method, c.path, "HTTP/1.1", c.agent), c.expected);
    }
}

// Each value is cut after 1,024 bytes as logged, escapes included, and
// "\..." marks the cut; an escape that would cross the bound is left out.
TEST(AccessLine, EveryValueIsCutAtOneKibibyte) {
    // With the slash in front, the path is 1025 bytes long, one too many; the slash and 1023 k's
    // remain.
    const std::string k(1024, 'k');
    const std::string long_agent(5000, 'a');
    EXPECT_EQ(dv::access_line("T", "GET", "/" + k, "HTTP/1.1", long_agent),
              " - [T] \"GET /" + k.substr(1) + "\\... HTTP/1.1\" \"" + long_agent.substr(0, 1024) + "\\...\"");
    // Exactly 1,024 bytes as logged: whole, no mark.
    const std::string fits = std::string(1020, 'f') + "\"";
    // The quote grows to the four bytes \x22, and 1020 + 4 is exactly 1024.
    EXPECT_EQ(dv::access_line("T", "GET", "/", "HTTP/1.1", fits),
              " - [T] \"GET / HTTP/1.1\" \"" + std::string(1020, 'f') + "\\x22\"");
    // Here 1021 + 4 would be 1025, so the escape is left out whole. Logging stops there: "tail"
    // does not fill the three bytes still free.
    const std::string crosses = std::string(1021, 'c') + "\"tail";
    EXPECT_EQ(dv::access_line("T", "GET", "/", "HTTP/1.1", crosses),
              " - [T] \"GET / HTTP/1.1\" \"" + std::string(1021, 'c') + "\\...\"");
}

TEST(IsToken, TcharOnlyAndAtLeastOne) {
    for (const char* token : {"GET", "get", "M-SEARCH", "X!#$%&'*+-.^_`|~09az", "1"})
        EXPECT_TRUE(dv::is_token(token)) << token;
    // These are the empty string, separators, blanks, control bytes and bytes outside ASCII. One
    // of them is enough to reject an otherwise good name.
    for (const char* bad : {"", " ", "G T", "GE(T", "\"", "a,b", "a/b", "a:b", "a;b", "a=b", "a?b", "a@b", "[a]", "{a}",
                            "a\\b", "\t", "\x01\x02", "\x7f", "\xc3\xa9"})
        EXPECT_FALSE(dv::is_token(bad)) << ::testing::PrintToString(bad);
}

TEST(SlashLocation, AddsTheSlashAndEncodesWhatAPathCannotHold) {
    EXPECT_EQ(dv::slash_location("/docs"), "/docs/");
    // The path is taken as plain text, so its own percent sign is encoded and "%20" becomes
    // "%2520". A bare question mark would begin a query.
    EXPECT_EQ(dv::slash_location("/a b%20?\"<"), "/a%20b%2520%3F%22%3C/");
    // Encoded line breaks cannot end the Location header and begin another one.
    EXPECT_EQ(dv::slash_location("/x\r\nSet-Cookie: a=b"), "/x%0D%0ASet-Cookie:%20a=b/");
    // The length of 4 is given because the string would otherwise end at the NUL.
    EXPECT_EQ(dv::slash_location(std::string("/\x00\x1f\x7f", 4)), "/%00%1F%7F/");
    EXPECT_EQ(dv::slash_location("/#[\\]^`{|}>"), "/%23%5B%5C%5D%5E%60%7B%7C%7D%3E/");
    EXPECT_EQ(dv::slash_location("/caf\xc3\xa9\x80\xff"), "/caf%C3%A9%80%FF/");
    // pchar stays as it is: unreserved, sub-delims, ':' and '@'.
    EXPECT_EQ(dv::slash_location("/AZaz09-._~!$&'()*+,;=:@/x"), "/AZaz09-._~!$&'()*+,;=:@/x/");
}

TEST(SlashLocation, NeverNamesAnotherHost) {
    // A browser reads a location that starts with two slashes as a host name followed by a path.
    // Leading slashes are therefore reduced to one, while runs further inside the path stay.
    EXPECT_EQ(dv::slash_location("//evil.example"), "/evil.example/");
    EXPECT_EQ(dv::slash_location("////evil.example//x"), "/evil.example//x/");
    EXPECT_EQ(dv::slash_location("/a//b"), "/a//b/");
    // A path that already is one slash gets no second one, which would give "//".
    EXPECT_EQ(dv::slash_location("/"), "/");
    EXPECT_EQ(dv::slash_location(""), "/");
}

TEST(SplitHost, CutAtTheFirstColonWithThePortReadLikeAtoi) {
    struct Case {
        const char* value;
        const char* host;
        int port;
    };
    // Port 80 stands for a missing colon. Once there is a colon, text without a leading number
    // gives 0, blanks before the number are skipped, and reading stops at the first byte that is
    // no digit, so "1:2" gives 1. Values too large for an int are clamped to its limits.
    const Case cases[] = {
        {"example.org", "example.org", 80},
        {"example.org:81", "example.org", 81},
        {"example.org:", "example.org", 0},
        {"a:1:2", "a", 1},
        {"a: 8080", "a", 8080},
        {"a:x", "a", 0},
        {"a:99999999999999999999999", "a", INT_MAX},
        {"a:-99999999999999999999999", "a", INT_MIN},
        {"", "", 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const dv::host_port hp = dv::split_host(c.value);
        EXPECT_EQ(hp.host, c.host);
        EXPECT_EQ(hp.port, c.port);
    }
}

TEST(HttpDate, OnlyTheExactFormatGivesATime) {
    EXPECT_EQ(dv::parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
    // One second after the epoch is the earliest useful case here: 0 is also the result for a bad
    // date, so the epoch itself could not be told apart from a failure.
    EXPECT_EQ(dv::parse_http_date("Thu, 01 Jan 1970 00:00:01 GMT"), 1);
    // The list includes the two older HTTP date forms, with the full weekday name and in asctime
    // style; both give 0 like any other mismatch.
    for (const char* bad :
         {"", "garbage", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 GMT+1",
          "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994", "Sun, 06 Nov 1994 08:49:37 UTC"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(dv::parse_http_date(bad), 0);
    }
    EXPECT_EQ(dv::parse_http_date(nullptr), 0);
}

TEST(BodyAnnounced, AnyTransferEncodingOrANonZeroLength) {
    struct Case {
        const char* name;
        const char* value;
        bool body;
    };
    // A length means no body when it consists of zeros, with blanks around them allowed. An empty,
    // non-numeric or listed value such as "0, 0" counts as a body, and Transfer-Encoding counts
    // even with an empty value.
    const Case cases[] = {
        {"Host", "x", false},
        {"Content-Length", "0", false},
        {"content-length", " 000 ", false},
        {"Content-Length", "12", true},
        {"Content-Length", "", true},
        {"Content-Length", "abc", true},
        {"Content-Length", "0, 0", true},
        {"Transfer-Encoding", "chunked", true},
        {"TRANSFER-ENCODING", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.value);
        // The header array holds pointers to writable char, so the literals are copied into
        // strings that live until the call is done.
        std::string name = c.name, value = c.value;
        char* headers[] = {name.data(), value.data(), nullptr};
        EXPECT_EQ(dv::body_announced(headers), c.body);
    }
    EXPECT_FALSE(dv::body_announced(nullptr));
}

TEST(LastHeader, CaseInsensitiveAndTheLastOneWins) {
    char h0[] = "user-agent", v0[] = "first", h1[] = "Host", v1[] = "h", h2[] = "USER-AGENT", v2[] = "second";
    // Names and values alternate, and a null pointer in a name's place ends the array.
    char* headers[] = {h0, v0, h1, v1, h2, v2, nullptr};
    EXPECT_STREQ(dv::last_header(headers, "User-Agent"), "second");
    EXPECT_STREQ(dv::last_header(headers, "host"), "h");
    // A missing header and a missing array both give null, which differs from a header whose value
    // is empty.
    EXPECT_EQ(dv::last_header(headers, "Referer"), nullptr);
    EXPECT_EQ(dv::last_header(nullptr, "Host"), nullptr);
}

}  // namespace
