// The request parser core, fed from buffers: whole, one byte at a time and
// in odd-sized pieces, which must all give the same record.
#include "http_parser.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace std::string_literals;
using dv::parse_status;

namespace {

struct parsed {
    parse_status status = parse_status::more;
    std::string method, path, version;
    std::optional<std::string> query;
    std::vector<std::string> headers;  // name, value, name, value, ...
    bool record_empty = false;
};

std::optional<std::string> opt(const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; }

parsed parse(const std::string& bytes, std::size_t chunk) {
    dv_http_request req;
    dv::request_parser parser(&req);
    parsed out;
    for (std::size_t i = 0; i < bytes.size() && out.status == parse_status::more; i += chunk)
        out.status = parser.feed(bytes.data() + i, std::min(chunk, bytes.size() - i));
    out.record_empty = !req.method && !req.path && !req.query && !req.version && !req.headers && !req.body;
    if (out.status == parse_status::done) {
        out.method = req.method;
        out.path = req.path;
        out.version = req.version;
        out.query = opt(req.query);
        for (char** h = req.headers; *h; ++h) out.headers.emplace_back(*h);
        EXPECT_EQ(req.body, nullptr);
    }
    dv_free_request(&req);
    return out;
}

// Every case is fed whole, byte by byte and in chunks of 7.
template <typename Check>
void for_each_split(const std::string& bytes, Check check) {
    for (std::size_t chunk : {bytes.size() ? bytes.size() : 1, std::size_t{1}, std::size_t{7}}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        check(parse(bytes, chunk));
    }
}

struct path_case {
    const char* target;
    std::string path;
    std::optional<std::string> query;
};

TEST(RequestParser, TargetIsCleanedSplitAndDecoded) {
    const std::vector<path_case> cases = {
        {"/", "/", std::nullopt},
        {"/a//b/./c/../d", "/a/b/d", std::nullopt},
        {"/..", "/", std::nullopt},
        {"/a/../..", "/", std::nullopt},
        {"/a/b/", "/a/b/", std::nullopt},
        {"/a/b/..", "/a/", std::nullopt},
        {"/.../.x", "/.../.x", std::nullopt},
        {"/a%2F%2Fb", "/a//b", std::nullopt},
        {"/%2e%2e/x", "/x", std::nullopt},
        {"/a/%2E%2E/x", "/x", std::nullopt},
        {"/a%5Cb", "/ab", std::nullopt},
        {"/a\\b", "/ab", std::nullopt},
        {"/a%zzb", "/ab", std::nullopt},
        {"/a%g1", "/a\x01", std::nullopt},
        {"/a%", "/a", std::nullopt},
        {"/a%4", "/a@", std::nullopt},
        {"/%41%62c", "/Abc", std::nullopt},
        {"/x?y", "/x", "y"},
        {"/x?", "/x", ""},
        {"/x?a=%41", "/x", "a=%41"},
        {"/x?a//b", "/x", "a//b"},
        {"/x?a/../b", "/x", "a/../b"},
        {"/x/..//y?/../../z", "/y", "/../../z"},
        {"/x?a?b", "/x", "a?b"},
        {"/x%3Fy", "/x?y", std::nullopt},
        {"/a%2F..%2Fb", "/b", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        for_each_split("GET "s + c.target + " HTTP/1.1\r\n\r\n", [&](const parsed& p) {
            ASSERT_EQ(p.status, parse_status::done);
            EXPECT_EQ(p.path, c.path);
            EXPECT_EQ(p.query, c.query);
        });
    }
}

TEST(RequestParser, MinimalRequestHasEmptyHeaderListAndNoQuery) {
    for_each_split("GET / HTTP/1.0\r\n\r\n", [](const parsed& p) {
        ASSERT_EQ(p.status, parse_status::done);
        EXPECT_EQ(p.method, "GET");
        EXPECT_EQ(p.path, "/");
        EXPECT_EQ(p.version, "HTTP/1.0");
        EXPECT_EQ(p.query, std::nullopt);
        EXPECT_TRUE(p.headers.empty());
    });
}

TEST(RequestParser, MethodKeptAsSentAndNulBytesStoreNothing) {
    for_each_split("gEt\0 /a\0b HTTP/1.\0001\r\nX\0-A: v\0w\r\n\r\n"s, [](const parsed& p) {
        ASSERT_EQ(p.status, parse_status::done);
        EXPECT_EQ(p.method, "gEt");
        EXPECT_EQ(p.path, "/ab");
        EXPECT_EQ(p.version, "HTTP/1.1");
        EXPECT_EQ(p.headers, (std::vector<std::string>{"X-A", "vw"}));
    });
    // A NUL alone still makes a method, an empty one.
    for_each_split("\0 / HTTP/1.1\r\n\r\n"s, [](const parsed& p) {
        ASSERT_EQ(p.status, parse_status::done);
        EXPECT_EQ(p.method, "");
    });
}

struct header_case {
    const char* name;
    std::string block;  // header lines, without the final empty line
    std::vector<std::string> headers;
};

TEST(RequestParser, HeaderLines) {
    const std::vector<header_case> cases = {
        {"spaces after colon skipped", "A:   b\r\n", {"A", "b"}},
        {"tab after colon skipped", "A:\t b\r\n", {"A", "b"}},
        {"split at first colon", "A: b: c\r\n", {"A", "b: c"}},
        {"empty name", ": v\r\n", {"", "v"}},
        {"leading blank kept in name", " A: b\r\n", {" A", "b"}},
        {"blank before colon kept", "A : b\r\n", {"A ", "b"}},
        {"trailing blanks kept", "A: b \t\r\n", {"A", "b \t"}},
        {"empty value", "A:\r\n", {"A", ""}},
        {"line without colon dropped", "nocolon\r\nB: 2\r\n", {"B", "2"}},
        {"CR inside a line removed", "A: b\rc\r\n", {"A", "bc"}},
        {"bare LF line ends", "A: 1\nB: 2\n", {"A", "1", "B", "2"}},
        {"case and order kept, duplicates too", "hOsT: x\r\nA: 1\r\nA: 2\r\n", {"hOsT", "x", "A", "1", "A", "2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for_each_split("GET / HTTP/1.1\r\n" + c.block + "\r\n", [&](const parsed& p) {
            ASSERT_EQ(p.status, parse_status::done);
            EXPECT_EQ(p.headers, c.headers);
        });
    }
}

TEST(RequestParser, LineEndings) {
    // Bare LF throughout, and CRs between the LFs of the empty line, all end
    // the block.
    for (const std::string req : {"GET / HTTP/1.1\nA: b\n\n", "GET / HTTP/1.1\r\nA: b\r\n\r\r\n"}) {
        for_each_split(req, [](const parsed& p) {
            ASSERT_EQ(p.status, parse_status::done);
            EXPECT_EQ(p.headers, (std::vector<std::string>{"A", "b"}));
        });
    }
}

TEST(RequestParser, BadRequestsLeaveTheRecordEmpty) {
    const std::vector<std::string> cases = {
        "GET  / HTTP/1.1\r\n\r\n",  // two spaces
        " GET / HTTP/1.1\r\n\r\n",  // leading space
        "GET / http/1.1\r\n\r\n",   // lower-case version
        "GET / HTTP/2.0\r\n\r\n",
        "GET / HTTP/1.1 \r\n\r\n",  // the space becomes part of the version
        "GET / \r\n\r\n",           // no version byte (CR does not count)
        "GET x HTTP/1.1\r\n\r\n",   // target without a leading slash
        "GET * HTTP/1.1\r\n\r\n",
        "GET \0 HTTP/1.1\r\n\r\n"s,  // a target that is present but empty
        "GET /\r\nHost: x\r\n\r\n",  // no version: the line runs on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c);
        for_each_split(c, [](const parsed& p) {
            EXPECT_EQ(p.status, parse_status::bad);
            EXPECT_TRUE(p.record_empty);
        });
    }
}

TEST(RequestParser, IncompleteRequestsAskForMore) {
    for (const std::string c : {"", "GET", "GET / HTTP/1.1\r\n", "GET / HTTP/1.1\r\nA: b\r\n", "GET /\r\n\r\n"}) {
        SCOPED_TRACE(c);
        EXPECT_EQ(parse(c, 1).status, parse_status::more);
    }
}

TEST(RequestParser, BytesAfterTheHeaderBlockAreLeftAndCounted) {
    dv_http_request req;
    dv::request_parser parser(&req);
    const std::string head = "GET /a HTTP/1.1\r\n\r\n";
    const std::string first = head + "GET /b HTTP/1.1\r\nX: y\r\n\r\n";
    std::size_t used = 0;
    ASSERT_EQ(parser.feed(first.data(), 5, used), parse_status::more);
    EXPECT_EQ(used, 5u);
    ASSERT_EQ(parser.feed(first.data() + 5, first.size() - 5, used), parse_status::done);
    EXPECT_EQ(used, head.size()) << "the second request is left for the next parser";
    EXPECT_EQ(parser.feed("junk", 4, used), parse_status::done);
    EXPECT_EQ(used, head.size());
    EXPECT_STREQ(req.path, "/a");
    EXPECT_EQ(req.headers[0], nullptr);
    dv_free_request(&req);

    dv::request_parser bad(&req);
    ASSERT_EQ(bad.feed("x", 1), parse_status::more);
    ASSERT_EQ(bad.feed(" ", 1), parse_status::more);
    used = 0;
    ASSERT_EQ(bad.feed("  x", 3, used), parse_status::bad);
    EXPECT_EQ(used, 1u) << "a bad request stops at its bad byte";
    EXPECT_EQ(bad.feed("/ HTTP/1.1\r\n\r\n", 15), parse_status::bad);
}

TEST(RequestParser, RequestSizeIsBounded) {
    const std::string start = "GET / HTTP/1.1\r\nX: ";
    const std::string end = "\r\n\r\n";
    const std::string fits = start + std::string(DV_MAX_REQUEST_BYTES - start.size() - end.size(), 'a') + end;
    ASSERT_EQ(fits.size(), DV_MAX_REQUEST_BYTES);
    // What follows the block does not count.
    EXPECT_EQ(parse(fits + "body", 512).status, parse_status::done);
    const std::string over = start + std::string(DV_MAX_REQUEST_BYTES - start.size() - end.size() + 1, 'a') + end;
    const parsed p = parse(over, 512);
    EXPECT_EQ(p.status, parse_status::bad);
    EXPECT_TRUE(p.record_empty);
    // An endless request line is cut off too.
    EXPECT_EQ(parse("GET /" + std::string(DV_MAX_REQUEST_BYTES, 'a'), 4096).status, parse_status::bad);
}

}  // namespace
