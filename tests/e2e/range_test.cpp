// Byte ranges: one range gets 206 with exactly its bytes, a range past the
// end 416, anything else the whole file; If-Range, HEAD, the not-modified
// rule and index files; a range past 4 GiB of a sparse file.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "dorv_expect.h"
#include "dorv_harness.h"

namespace dorv::e2e {
namespace {

constexpr time_t kMtime = 1700000000;
constexpr std::string_view kType = "text/plain";

// 100 bytes, each position telling itself apart from its neighbours.
std::string hundred_bytes() {
    std::string s;
    for (int i = 0; s.size() < 100; ++i) s += static_cast<char>('!' + i % 90);
    return s;
}

class RangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir.write("www/f.txt", body);
        dir.set_mtime("www/f.txt", kMtime);
        dir.write("www/idx/index.txt", body);
        dir.write("www/list/entry", "e");
        ASSERT_TRUE(server.start(site_config("MIMEType .txt text/plain\nDirectoryIndex index.txt\n")));
    }

    std::string ask(std::string_view target, const HeaderList& headers, std::string_view method = "GET") {
        HeaderList all{{"Host", "h.test"}};
        all.insert(all.end(), headers.begin(), headers.end());
        return fetch(server.port(), make_request(method, target, all));
    }

    std::string not_satisfiable(size_t size, bool head_only = false) {
        return error_response(416, "h.test", 80, kSignature, head_only,
                              {{"Content-Range", "bytes */" + std::to_string(size)}});
    }

    const std::string body = hundred_bytes();
    TempDir dir;
    DorvServer server{dir};
};

TEST_F(RangeTest, EachFormOfOneRange) {
    const std::string whole = file_response(kType, body, kMtime);
    struct Case {
        std::string range;
        std::string expected;
    };
    const Case cases[] = {
        {"bytes=0-9", part_response(kType, body, 0, 9, kMtime)},
        {"bytes=10-10", part_response(kType, body, 10, 10, kMtime)},
        {"bytes=90-", part_response(kType, body, 90, 99, kMtime)},
        {"bytes=-5", part_response(kType, body, 95, 99, kMtime)},
        // A last position past the end stands for the end; a suffix longer
        // than the file is the whole file, as a part.
        {"bytes=95-1000", part_response(kType, body, 95, 99, kMtime)},
        {"bytes=0-99999999999999999999999", part_response(kType, body, 0, 99, kMtime)},
        {"bytes=-500", part_response(kType, body, 0, 99, kMtime)},
        {"BYTES=0-0", part_response(kType, body, 0, 0, kMtime)},
        // Past the end, or an empty suffix: nothing to send.
        {"bytes=100-", not_satisfiable(100)},
        {"bytes=100-200", not_satisfiable(100)},
        {"bytes=99999999999999999999999-", not_satisfiable(100)},
        {"bytes=-0", not_satisfiable(100)},
        // Several ranges, or values that do not parse: the whole file.
        {"bytes=0-1,5-6", whole},
        {"bytes=0-1, 200-300", whole},
        {"bytes=5-2", whole},
        {"bytes=", whole},
        {"bytes=-", whole},
        {"bytes=a-b", whole},
        {"bytes=1", whole},
        {"bytes 0-5", whole},
        {"items=0-5", whole},
        {"", whole},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("Range: " + c.range);
        EXPECT_EQ(ask("/f.txt", {{"Range", c.range}}), c.expected);
    }
    // Two Range lines are two ranges.
    EXPECT_EQ(ask("/f.txt", {{"Range", "bytes=0-1"}, {"Range", "bytes=3-4"}}), whole);
}

TEST_F(RangeTest, IfRangeKeepsTheRangeOnlyForTheSameLastModified) {
    const std::string part = part_response(kType, body, 0, 9, kMtime);
    const std::string whole = file_response(kType, body, kMtime);
    struct Case {
        std::string if_range;
        std::string expected;
    };
    const Case cases[] = {
        {http_date(kMtime), part}, {http_date(kMtime - 1), whole}, {http_date(kMtime + 1), whole},
        {"\"an-etag\"", whole},    {"W/\"an-etag\"", whole},       {"yesterday", whole},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("If-Range: " + c.if_range);
        EXPECT_EQ(ask("/f.txt", {{"Range", "bytes=0-9"}, {"If-Range", c.if_range}}), c.expected);
    }
    // An index file is sent without a time, so no date can match it.
    EXPECT_EQ(ask("/idx/", {{"Range", "bytes=0-9"}, {"If-Range", http_date(dir.mtime("www/idx/index.txt"))}}),
              file_response(kType, body, 0));
}

TEST_F(RangeTest, HeadNotModifiedIndexFilesListingsAndErrors) {
    // HEAD: the 206 head, no body; and the head of the 416 page.
    EXPECT_EQ(ask("/f.txt", {{"Range", "bytes=-5"}}, "HEAD"), part_response(kType, body, 95, 99, kMtime, true));
    EXPECT_EQ(ask("/f.txt", {{"Range", "bytes=500-"}}, "HEAD"), not_satisfiable(100, true));
    // The not-modified rule comes first, for a range past the end too.
    const std::string not_modified = response_head("304 Not Modified", {{"Server", std::string(kSignature)}});
    for (const char* range : {"bytes=0-9", "bytes=500-"}) {
        SCOPED_TRACE(range);
        EXPECT_EQ(ask("/f.txt", {{"Range", range}, {"If-Modified-Since", http_date(kMtime)}}), not_modified);
    }
    // An index file is ranged like any file, without Last-Modified.
    EXPECT_EQ(ask("/idx/", {{"Range", "bytes=10-19"}}), part_response(kType, body, 10, 19, 0));
    EXPECT_EQ(ask("/idx/", {{"Range", "bytes=100-"}}), not_satisfiable(100));
    // Listings, redirects and error pages are never ranged.
    const std::string listing = ask("/list/", {});
    EXPECT_EQ(parse_response(listing).status(), 200);
    EXPECT_EQ(ask("/list/", {{"Range", "bytes=0-9"}}), listing);
    EXPECT_EQ(parse_response(ask("/list", {{"Range", "bytes=0-9"}})).status(), 301);
    EXPECT_EQ(ask("/missing", {{"Range", "bytes=0-9"}}), error_response(404, "h.test", 80));
}

TEST_F(RangeTest, LargePartsGoOutWhole) {
    std::string big;
    for (int i = 0; big.size() < 300000; ++i) big += std::to_string(i) + ";";
    dir.write("www/big.txt", big);
    const time_t mtime = dir.mtime("www/big.txt");
    // Around the size up to which a body goes out with the head.
    for (size_t length : {size_t{16383}, size_t{16384}, size_t{16385}, size_t{200000}}) {
        SCOPED_TRACE(length);
        const size_t first = 12345;
        const std::string range = "bytes=" + std::to_string(first) + "-" + std::to_string(first + length - 1);
        EXPECT_TRUE(ask("/big.txt", {{"Range", range}}) == part_response(kType, big, first, first + length - 1, mtime));
    }
}

TEST_F(RangeTest, APartPastFourGibibytesOfASparseFile) {
    constexpr off_t kSize = (off_t{5} << 30) + 17;
    constexpr off_t kMarkAt = (off_t{4} << 30) + 1000;
    const std::string mark = "bytes past the 4 GiB line";
    dir.make_sized("www/sparse.bin", kSize);
    {
        const int fd = ::open((dir / "www/sparse.bin").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, mark.data(), mark.size(), kMarkAt), static_cast<ssize_t>(mark.size()));
        ::close(fd);
    }
    // At most a little more than the part is read: a server that sent the
    // whole file would not fill the test's memory.
    const auto ask_bounded = [&](const std::string& range) {
        Fd sock = connect_loopback(server.port());
        std::string got;
        if (!sock || !send_all(sock, make_request("GET", "/sparse.bin", {{"Host", "h.test"}, {"Range", range}})))
            return got;
        const timeval wait{10, 0};
        ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        char buf[4096];
        for (ssize_t n; got.size() < 65536 && (n = ::recv(sock.get(), buf, sizeof buf, 0)) > 0;)
            got.append(buf, static_cast<size_t>(n));
        return got;
    };
    const std::string first = std::to_string(kMarkAt - 2);
    const std::string last = std::to_string(kMarkAt + static_cast<off_t>(mark.size()) + 1);
    const Response r = parse_response(ask_bounded("bytes=" + first + "-" + last));
    EXPECT_EQ(r.status(), 206);
    EXPECT_EQ(r.header("Content-Range"), "bytes " + first + "-" + last + "/" + std::to_string(kSize));
    EXPECT_EQ(r.header("Content-Length"), std::to_string(mark.size() + 4));
    EXPECT_EQ(r.body, std::string(2, '\0') + mark + std::string(2, '\0'));
    // The last bytes, by suffix.
    const Response tail = parse_response(ask_bounded("bytes=-3"));
    EXPECT_EQ(tail.header("Content-Range"),
              "bytes " + std::to_string(kSize - 3) + "-" + std::to_string(kSize - 1) + "/" + std::to_string(kSize));
    EXPECT_EQ(tail.body, std::string(3, '\0'));
}

}  // namespace
}  // namespace dorv::e2e
