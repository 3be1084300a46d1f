// Closing without losing the response: a client that sends a large body
// the server never reads must still get the whole response every time,
// never a reset that destroys it.
#include <gtest/gtest.h>

#include <string>

#include "dorv_expect.h"
#include "dorv_harness.h"
#include "hostile_support.h"

namespace dorv::e2e::hostile {
namespace {

using namespace std::chrono_literals;

constexpr int kRepetitions = 100;
constexpr size_t kBodyBytes = 1 << 20;

TEST(Close, ARequestWithAMegabyteBodyGetsTheWholeResponseEveryTime) {
    TempDir dir;
    const std::string file(200 * 1024, 'r');
    dir.write("www/file.bin", file);
    DorvServer server(dir);
    ASSERT_TRUE(server.start(hostile_site(dir), {}, false));
    const std::string expected = file_response("application/octet-stream", file, dir.mtime("www/file.bin"));
    const std::string request = "GET /file.bin HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBodyBytes) +
                                "\r\n\r\n" + std::string(kBodyBytes, 'B');
    int whole = 0, resets = 0;
    for (int i = 0; i < kRepetitions; ++i) {
        const RawReply reply = round_trip(server.port(), request, 20s);
        resets += reply.reset;
        whole += reply.closed && reply.bytes == expected;
    }
    RecordProperty("whole_responses", whole);
    EXPECT_EQ(whole, kRepetitions);
    EXPECT_EQ(resets, 0);
    EXPECT_TRUE(wait_for_children(server.pid(), 0, 15s).empty());
}

}  // namespace
}  // namespace dorv::e2e::hostile
