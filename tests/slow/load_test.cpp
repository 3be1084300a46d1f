// Load on loopback, bounded in count and time: many requests at once over
// files of sizes around the writer's chunk and buffer edges, every body
// compared with its file; and hundreds of slow clients while a normal
// client keeps being answered. Latencies are reported, not asserted.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dorv_expect.h"
#include "dorv_harness.h"
#include "hostile_support.h"

namespace dorv::e2e::hostile {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Two tests drive a real server over loopback. The first pairs each file of random bytes with the
// response it should give, hands the pairs to run_load, and compares the listener's memory and
// descriptors from before and after. The second splits its work between two threads: the dribbler
// feeds and polls the slow sockets, while the main thread keeps fetching until the atomic
// slow_done is set. The dribbler fills shed_after, and the main thread reads it after the join, so
// it needs no lock.
std::string random_content(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(gen());
    return out;
}

TEST(Load, TwentyThousandRequestsAtConcurrency64AllComeBackExact) {
    constexpr size_t kRequests = 20000, kConcurrency = 64;
    const size_t sizes[] = {0, 127, 128, 129, 511, 512, 513, 1u << 20, 10u << 20};
    TempDir dir;
    std::vector<std::pair<std::string, std::string>> files;
    for (size_t size : sizes) {
        std::string name = std::to_string(size);
        name += ".bin";
        // The size is also the seed: a rerun produces the same bytes, so a mismatch can be
        // reproduced.
        files.emplace_back(name, random_content(size, static_cast<unsigned>(size)));
        dir.write("www/" + name, files.back().second);
    }
    DorvServer server(dir);
    // One client makes every connection here: the per-client cap would
    // answer some of them 503.
    ASSERT_TRUE(server.start(hostile_site(dir, "MaxConnectionsPerClient 0\n"), {}, false));
    // The expected headers take each file's modification time here, so the files must not be
    // written again after this point.
    std::vector<LoadTarget> targets;
    for (const auto& [name, content] : files)
        targets.push_back({"GET /" + name + " HTTP/1.0\r\n\r\n",
                           file_response("application/octet-stream", content, dir.mtime("www/" + name))});

    // One request first, so that what the listener sets up once is in place.
    ASSERT_EQ(parse_response(fetch(server.port(), targets.front().request)).status(), 200);
    // The first request's connection process has to be gone before the baselines are read, or what
    // the listener holds for it could be counted in them.
    ASSERT_TRUE(wait_for_children(server.pid(), 0, 10s).empty());
    const long rss_before = status_kib(server.pid(), "VmRSS");
    const size_t fds_before = open_descriptors(server.pid());

    const auto start = Clock::now();
    const LoadResult r = run_load(server.port(), targets, kRequests, kConcurrency, 300s);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    RecordProperty("requests_per_second", std::to_string(static_cast<double>(r.completed) / seconds));
    RecordProperty("latency_p50_ms", std::to_string(percentile(r.latencies_ms, 50)));
    RecordProperty("latency_p99_ms", std::to_string(percentile(r.latencies_ms, 99)));
    std::printf("load: %zu completed in %.1f s, %zu errors, %zu mismatches, p50 %.2f ms, p99 %.2f ms\n", r.completed,
                seconds, r.errors, r.mismatches, percentile(r.latencies_ms, 50), percentile(r.latencies_ms, 99));
    EXPECT_EQ(r.completed, kRequests);
    EXPECT_EQ(r.errors, 0u);
    EXPECT_EQ(r.mismatches, 0u) << r.first_mismatch;
    EXPECT_TRUE(wait_for_children(server.pid(), 0, 15s).empty());
    // The listening process keeps nothing per connection.
    const long rss_after = status_kib(server.pid(), "VmRSS");
    RecordProperty("listener_rss_kib_before", static_cast<int>(rss_before));
    RecordProperty("listener_rss_kib_after", static_cast<int>(rss_after));
    // Spread over 20,000 requests, 1024 KiB is about 52 bytes each, so even a small leak per
    // connection shows.
    EXPECT_LT(rss_after - rss_before, 1024) << "the listener grew from " << rss_before << " to " << rss_after << " KiB";
    EXPECT_EQ(open_descriptors(server.pid()), fds_before);
}

TEST(Load, FiveHundredSlowClientsAreShedWhileANormalClientIsServed) {
    constexpr size_t kSlowClients = 500;
    // At this pace at most 15 bytes go out before kGiveUp (at 0, 4, ... 56 s), fewer than the 21
    // of the request line, so no slow client ever completes its request.
    constexpr auto kByteEvery = 4s;
    constexpr auto kRequestDeadline = 30s;
    constexpr auto kGiveUp = 60s;
    TempDir dir;
    DorvServer server(dir);
    // One client makes every connection here: the per-client cap would
    // answer some of them 503.
    ASSERT_TRUE(server.start(hostile_site(dir, "MaxConnectionsPerClient 0\n"), {}, false));
    const size_t baseline = children_of(server.pid()).size();

    std::vector<Fd> slow;
    for (size_t i = 0; i < kSlowClients; ++i) {
        slow.push_back(connect_loopback(server.port()));
        ASSERT_TRUE(slow.back()) << "connection " << i;
    }
    // Taken once the last client is connected, so the shed times leave out the time spent
    // connecting.
    const auto start = Clock::now();
    // -1 marks a client that was never shed.
    std::vector<double> shed_after(kSlowClients, -1);
    std::atomic<bool> slow_done{false};
    // Until the join below, use EXPECT and not ASSERT: an early return would destroy a joinable
    // thread, which terminates the program.
    std::thread dribbler([&] {
        const std::string request = "GET /a.txt HTTP/1.0\r\nX-Slow: " + std::string(100, 's');
        size_t next_byte = 0;
        auto next_send = Clock::now();
        size_t open = kSlowClients;
        while (open > 0 && Clock::now() - start < kGiveUp) {
            if (Clock::now() >= next_send) {
                // The send must neither block, which would hold up the other clients, nor raise
                // SIGPIPE on a connection the server has closed. Its result is ignored because the
                // poll below finds closed connections.
                for (const Fd& s : slow)
                    if (s) ::send(s.get(), &request[next_byte % request.size()], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                ++next_byte;
                // Advanced from the planned time, not from now, so that the poll's wait of up to
                // 200 ms does not add up.
                next_send += kByteEvery;
            }
            std::vector<pollfd> fds;
            // poll skips a descriptor of -1 and clears its revents, so shed clients keep their
            // slot and fds[i] still matches slow[i].
            for (const Fd& s : slow) fds.push_back({s ? s.get() : -1, POLLIN, 0});
            ::poll(fds.data(), fds.size(), 200);
            for (size_t i = 0; i < slow.size(); ++i) {
                if (!slow[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buf[512];
                // Received bytes, such as a reply, do not count as shed; the client stays open
                // until recv reports the end or an error.
                if (::recv(slow[i].get(), buf, sizeof buf, MSG_DONTWAIT) > 0) continue;
                shed_after[i] = std::chrono::duration<double>(Clock::now() - start).count();
                slow[i].reset();
                --open;
            }
        }
        // Also reached when kGiveUp passes with clients still open; otherwise the main loop would
        // not end.
        slow_done = true;
    });

    std::vector<double> latencies;
    size_t failures = 0;
    while (!slow_done) {
        const auto t0 = Clock::now();
        const Response r = parse_response(fetch(server.port(), "GET /a.txt HTTP/1.0\r\n\r\n"));
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        // A fetch that brings back no body or a different one counts as a failure too.
        failures += r.body != "alpha\n";
        std::this_thread::sleep_for(50ms);
    }
    dribbler.join();

    size_t never_shed = 0;
    double latest = 0;
    for (double t : shed_after) {
        // For times of -1 and 31.5, never_shed becomes 1 and latest 31.5: the -1 cannot lower
        // latest, which starts at 0.
        never_shed += t < 0;
        latest = std::max(latest, t);
    }
    const double p50 = percentile(latencies, 50), p99 = percentile(latencies, 99);
    RecordProperty("normal_requests", static_cast<int>(latencies.size()));
    RecordProperty("normal_latency_p50_ms", std::to_string(p50));
    RecordProperty("normal_latency_p99_ms", std::to_string(p99));
    RecordProperty("last_slow_client_shed_after_s", std::to_string(latest));
    std::printf(
        "slow clients: normal client %zu requests, p50 %.2f ms, p99 %.2f ms; last slow client shed "
        "after %.1f s\n",
        latencies.size(), p50, p99, latest);
    EXPECT_EQ(failures, 0u);
    // Zero failures would prove little if just a few requests had got through.
    EXPECT_GT(latencies.size(), 10u);
    EXPECT_EQ(never_shed, 0u);
    EXPECT_LT(latest, std::chrono::duration<double>(kRequestDeadline + 10s).count());
    const auto left = wait_for_children(server.pid(), baseline, 15s);
    EXPECT_EQ(left.size(), baseline);
    for (const ProcStat& p : children_of(server.pid())) EXPECT_NE(p.state, 'Z') << "zombie " << p.pid;
}

}  // namespace
}  // namespace dorv::e2e::hostile
