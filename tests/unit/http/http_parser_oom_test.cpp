// The parser core when memory runs out: every allocation in turn is made to
// fail; each run must end with either a bad request and an empty record or
// the complete, correct record. Never a half-filled one, never a leak.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "http_parser.h"

namespace {
// Allocations left before operator new fails; negative: never fails.
long g_allocations_left = -1;
}  // namespace

void* operator new(std::size_t n) {
    if (g_allocations_left == 0) throw std::bad_alloc();
    if (g_allocations_left > 0) --g_allocations_left;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(RequestParserMemory, FailingAllocationsNeverCorruptTheRecord) {
    const std::string request =
        "GET /a/./b/../c%41?q=1 HTTP/1.1\r\nHost: example.org\r\nUser-Agent: test/1.0 with a longer value\r\n"
        "X-Long: " +
        std::string(300, 'v') + "\r\n\r\n";
    bool succeeded = false;
    for (long fail_at = 0; !succeeded && fail_at < 10000; ++fail_at) {
        SCOPED_TRACE("allocation " + std::to_string(fail_at) + " fails");
        dv_http_request req;
        dv::parse_status status;
        {
            dv::request_parser parser(&req);
            g_allocations_left = fail_at;
            status = parser.feed(request.data(), request.size());
            g_allocations_left = -1;
        }
        if (status == dv::parse_status::done) {
            succeeded = true;
            EXPECT_STREQ(req.path, "/a/cA");
            EXPECT_STREQ(req.query, "q=1");
            ASSERT_NE(req.headers, nullptr);
            EXPECT_STREQ(req.headers[5], std::string(300, 'v').c_str());
            EXPECT_EQ(req.headers[6], nullptr);
        } else {
            ASSERT_EQ(status, dv::parse_status::bad);
            EXPECT_TRUE(!req.method && !req.path && !req.query && !req.version && !req.headers && !req.body);
        }
        dv_free_request(&req);
    }
    EXPECT_TRUE(succeeded);
}

}  // namespace
