// Faults around the server, each bounded in time: fork failing, the
// listener at its descriptor limit, a log on a full device, a module that
// crashes its connection process, a file truncated while it is sent, and a
// sparse file larger than 4 GiB.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dorv_expect.h"
#include "dorv_harness.h"
#include "hostile_support.h"
#include "listen_support.h"

namespace dorv::e2e::hostile {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A user of its own for the tests that limit processes: RLIMIT_NPROC counts
// every process of the user, so no other test may run as it.
constexpr uid_t kForkTestUser = 54321;

bool served(int port) { return get(port, "/a.txt").body == "alpha\n"; }

TEST(Fault, WhenForkFailsClientsGetThe503PageAtFullSpeedAndServingResumes) {
    TempDir dir;
    const std::string config = hostile_site(dir);
    LimitedServer server(dir);
    Limits limits;
    limits.uid = kForkTestUser;
    limits.gid = kForkTestUser;
    // The listener and two connection processes; the third fork fails.
    limits.nproc = 3;
    ASSERT_TRUE(server.start(config, limits));
    ASSERT_TRUE(wait_for_children(server.pid(), 0, 10s).empty());

    std::vector<Fd> holders;
    for (int i = 0; i < 2; ++i) {
        holders.push_back(connect_loopback(server.port()));
        ASSERT_TRUE(send_all(holders.back(), "GET /a.txt HTTP/1.0\r\n"));
    }
    const auto deadline = Clock::now() + 5s;
    while (children_of(server.pid()).size() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(children_of(server.pid()).size(), 2u);

    const RawReply refused = round_trip(server.port(), "GET /a.txt HTTP/1.0\r\n\r\n", 10s);
    EXPECT_TRUE(refused.closed) << "the connection was left open";
    EXPECT_EQ(refused.bytes, expected_503(server.port()));
    EXPECT_LT(refused.seconds, 3.0);
    // The wait after a failed fork holds back forks, not accepts: a
    // thousand connections are all answered, where a wait at each accept
    // would take 50 s.
    const std::string page = expected_503(server.port());
    const auto start = Clock::now();
    const LoadResult shed = run_load(server.port(), {{"GET /a.txt HTTP/1.0\r\n\r\n", page}}, 1000, 16, 30s);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    RecordProperty("connections_per_second_while_forks_fail", std::to_string(1000 / seconds));
    EXPECT_EQ(shed.completed, 1000u);
    EXPECT_EQ(shed.errors + shed.mismatches, 0u) << shed.first_mismatch;
    EXPECT_LT(seconds, 10.0);

    holders.clear();  // the holders' processes end, and fork works again
    EXPECT_TRUE(wait_for_children(server.pid(), 0, 10s).empty());
    EXPECT_TRUE(wait_until([&] { return served(server.port()); }, 5s));
}

TEST(Fault, AtItsDescriptorLimitTheListenerDoesNotSpinAndRecovers) {
    TempDir dir;
    const std::string config = hostile_site(dir);
    LimitedServer server(dir);
    ASSERT_TRUE(server.start(config, Limits{}));
    ASSERT_TRUE(wait_for_children(server.pid(), 0, 10s).empty());
    // No descriptor left for an accepted connection: the limit is the lowest
    // free number, which an accept would take (a count of the open ones is
    // not, when a closed descriptor left a gap below the highest).
    rlimit original{};
    ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, nullptr, &original), 0) << std::strerror(errno);
    const rlimit tight{static_cast<rlim_t>(server.lowest_free_descriptor()), original.rlim_max};
    ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &tight, nullptr), 0) << std::strerror(errno);

    Fd waiting = connect_loopback(server.port());
    ASSERT_TRUE(send_all(waiting, "GET /a.txt HTTP/1.0\r\n\r\n"));
    const long before = proc_stat(server.pid()).value_or(ProcStat{}).cpu_ticks;
    const auto start = Clock::now();
    std::this_thread::sleep_for(3s);
    const long used = proc_stat(server.pid()).value_or(ProcStat{}).cpu_ticks - before;
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu_share = static_cast<double>(used) / static_cast<double>(ticks_per_second()) / wall;
    RecordProperty("listener_cpu_share_at_limit", std::to_string(cpu_share));
    EXPECT_TRUE(children_of(server.pid()).empty()) << "a connection was accepted at the limit";
    EXPECT_LT(cpu_share, 0.25) << "the listener used " << cpu_share * 100 << "% of a core";

    ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &original, nullptr), 0) << std::strerror(errno);
    const RawReply reply = read_until_close(waiting, 10s);
    EXPECT_EQ(parse_response(reply.bytes).body, "alpha\n") << "the waiting connection was not served";
    EXPECT_TRUE(served(server.port()));
}

TEST(Fault, ALogOnAFullDeviceDoesNotStopServing) {
    TempDir dir;
    const std::string config = hostile_site(dir);
    LimitedServer server(dir);
    Limits limits;
    limits.log_file = "/dev/full";
    ASSERT_TRUE(server.start(config, limits));
    for (int i = 0; i < 50; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(served(server.port()));
    }
    EXPECT_EQ(parse_response(fetch(server.port(), "GET /missing HTTP/1.0\r\n\r\n")).status(), 404);
    EXPECT_TRUE(wait_for_children(server.pid(), 0, 10s).empty());
}

TEST(Fault, AModuleThatCrashesEndsOnlyItsOwnConnection) {
    TempDir dir;
    DorvServer server(dir);
    ASSERT_TRUE(server.start(hostile_site(dir, "LoadModule ${MODULES}/mod_crash_request.so\n")));
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const RawReply crashed = round_trip(server.port(), "GET /crash HTTP/1.0\r\n\r\n", 10s);
        EXPECT_TRUE(crashed.closed);
        EXPECT_EQ(parse_response(crashed.bytes).status(), 0) << "the crash sent something: " << crashed.bytes;
        EXPECT_TRUE(served(server.port()));
    }
    EXPECT_TRUE(server.running());
    EXPECT_TRUE(wait_for_children(server.pid(), 0, 10s).empty());
}

// A byte pattern without zeros, so that bytes the file never held show.
char pattern_at(size_t offset) { return static_cast<char>(offset % 251 + 1); }

TEST(Fault, AFileTruncatedWhileSentGivesAShortResponseOfItsOwnBytes) {
    TempDir dir;
    constexpr size_t kSize = 64u << 20, kCut = 1u << 20;
    {
        std::string content(kSize, '\0');
        for (size_t i = 0; i < kSize; ++i) content[i] = pattern_at(i);
        dir.write("www/shrinking.bin", content);
    }
    DorvServer server(dir);
    ASSERT_TRUE(server.start(hostile_site(dir), {}, false));
    Fd sock = connect_loopback(server.port());
    ASSERT_TRUE(send_all(sock, "GET /shrinking.bin HTTP/1.0\r\n\r\n"));
    // Let the sender fill the socket buffers, then cut the file.
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(::truncate((dir / "www/shrinking.bin").c_str(), kCut), 0);
    const RawReply reply = read_until_close(sock, 30s);
    ASSERT_TRUE(reply.closed);
    const Response r = parse_response(reply.bytes);
    ASSERT_EQ(r.status(), 200);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(kSize));
    EXPECT_LT(r.body.size(), kSize) << "the response was not cut short";
    // Bytes already handed to the kernel by zero-copy sending may read as
    // zeros once the file is cut under them; any other byte would be foreign.
    size_t foreign = 0, zeroed = 0;
    for (size_t i = 0; i < r.body.size(); ++i) {
        zeroed += r.body[i] == '\0';
        foreign += r.body[i] != pattern_at(i) && r.body[i] != '\0';
    }
    EXPECT_EQ(foreign, 0u) << "bytes the file never held";
    RecordProperty("body_bytes_after_truncation", static_cast<int>(r.body.size()));
    RecordProperty("zeroed_bytes_after_truncation", static_cast<int>(zeroed));
    EXPECT_TRUE(wait_for_children(server.pid(), 0, 10s).empty());
}

TEST(Fault, ASparseFileOfFiveGibibytesIsServedWhole) {
    TempDir dir;
    constexpr off_t kSize = 5ll << 30;
    // Markers around the 4 GiB line, where a 32-bit size or offset would break.
    const std::vector<std::pair<off_t, std::string>> markers = {
        {0, "first"}, {(4ll << 30) - 8, "before4G"}, {4ll << 30, "at4G"}, {kSize - 4, "last"}};
    dir.make_sized("www/sparse.bin", kSize);
    {
        Fd f(::open((dir / "www/sparse.bin").c_str(), O_WRONLY | O_CLOEXEC));
        for (const auto& [at, text] : markers)
            ASSERT_EQ(::pwrite(f.get(), text.data(), text.size(), at), static_cast<ssize_t>(text.size()));
    }
    const auto byte_at = [&](off_t offset) -> char {
        for (const auto& [at, text] : markers)
            if (offset >= at && offset < at + static_cast<off_t>(text.size())) return text[offset - at];
        return '\0';
    };
    DorvServer server(dir);
    ASSERT_TRUE(server.start(hostile_site(dir), {}, false));
    Fd sock = connect_loopback(server.port());
    ASSERT_TRUE(send_all(sock, "GET /sparse.bin HTTP/1.0\r\n\r\n"));

    // Stream the reply through a comparison; nothing of the body is kept.
    std::string head;
    off_t body = 0, wrong = 0;
    std::vector<char> buf(1 << 20);
    const std::vector<char> zeros(buf.size(), '\0');
    const auto deadline = Clock::now() + 120s;
    while (Clock::now() < deadline) {
        pollfd p{sock.get(), POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        const ssize_t n = ::recv(sock.get(), buf.data(), buf.size(), 0);
        if (n <= 0) break;
        size_t i = 0;
        while (i < static_cast<size_t>(n) && head.find("\r\n\r\n") == std::string::npos) head += buf[i++];
        const off_t chunk_start = body;
        const size_t chunk = static_cast<size_t>(n) - i;
        bool near_marker = false;
        for (const auto& [at, text] : markers)
            near_marker |=
                at < chunk_start + static_cast<off_t>(chunk) && at + static_cast<off_t>(text.size()) > chunk_start;
        if (near_marker) {
            for (size_t k = 0; k < chunk; ++k) wrong += buf[i + k] != byte_at(chunk_start + static_cast<off_t>(k));
        } else {
            wrong += std::memcmp(buf.data() + i, zeros.data(), chunk) != 0;
        }
        body += static_cast<off_t>(chunk);
    }
    const Response r = parse_response(head);
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(kSize));
    EXPECT_EQ(body, kSize);
    EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace dorv::e2e::hostile
