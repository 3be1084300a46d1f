// The caps and the listening processes under real numbers: hundreds of slow
// connections from one client and from several, a thousand crashing
// requests and a hundred killed connection processes, a listening process
// killed under load, and loads during reloads. Every loop is bounded in
// count and time; latencies are reported, never asserted.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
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

// The empty line completes the request, and HTTP/1.0 without a keep-alive header makes the server
// close after its answer, which read_until_close waits for.
const std::string kRequest = "GET /a.txt HTTP/1.0\r\n\r\n";

// Slow connections: each sends part of a request and then a byte every
// second, which keeps its connection process waiting well inside the
// server's time limits. A shed one is answered at once.
class SlowClients {
public:
    // Opens sources.size() * per_source connections, one address after the other. The request line
    // goes out without the empty line that would end the header, so the server must wait for more.
    // Nothing is read here: replies and closes are noticed only in run_for.
    SlowClients(int port, const std::vector<const char*>& sources, int per_source) {
        for (const char* source : sources) {
            for (int i = 0; i < per_source; ++i) {
                socks_.push_back(request_from(source, port, "GET /a.txt HTTP/1.0\r\n"));
                replies_.emplace_back();
                closed_.push_back(false);
            }
        }
    }

    // Reads what comes for duration, sending a byte every second.
    void run_for(std::chrono::milliseconds duration) {
        const auto end = Clock::now() + duration;
        // The first extra byte goes out a full second after the call, so a run of 1500 ms sends
        // one byte on each open connection.
        auto next_byte = Clock::now() + 1s;
        while (Clock::now() < end) {
            if (Clock::now() >= next_byte) {
                // The server may have closed a connection that is not yet marked closed.
                // MSG_NOSIGNAL keeps such a send from ending the test with SIGPIPE; its failure is
                // ignored, because the recv below is what finds the close.
                for (size_t i = 0; i < socks_.size(); ++i)
                    if (!closed_[i]) ::send(socks_[i].get(), "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                next_byte += 1s;
            }
            std::vector<pollfd> fds;
            // poll skips a negative descriptor and leaves its revents at 0, so closed connections
            // keep their place and index i means the same connection in all four vectors.
            for (size_t i = 0; i < socks_.size(); ++i) fds.push_back({closed_[i] ? -1 : socks_[i].get(), POLLIN, 0});
            ::poll(fds.data(), fds.size(), 100);
            for (size_t i = 0; i < socks_.size(); ++i) {
                if (closed_[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buf[4096];
                const ssize_t n = ::recv(socks_[i].get(), buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) {
                    replies_[i].append(buf, static_cast<size_t>(n));
                } else {
                    // An orderly end and a reset both count as closed; what arrived before stays
                    // in replies_ for answered_with.
                    closed_[i] = true;
                }
            }
        }
    }

    // Connections answered with exactly `reply` and closed, and those still
    // open without a byte.
    size_t answered_with(const std::string& reply) const {
        size_t n = 0;
        for (size_t i = 0; i < socks_.size(); ++i) {
            // Each reply carries the Date of its moment; the rest compares.
            std::string undated = replies_[i];
            take_date_line(undated);
            // The right bytes on a connection that is still open do not count: the server must
            // also have closed it.
            n += closed_[i] && undated == reply;
        }
        return n;
    }
    size_t still_waiting() const {
        size_t n = 0;
        // A connection with part of an answer is in neither count. When the two counts add up to
        // the number opened, as 136 + 64 = 200 does, no connection is in such a state.
        for (size_t i = 0; i < socks_.size(); ++i) n += !closed_[i] && replies_[i].empty();
        return n;
    }

private:
    // The three vectors are parallel and nothing is ever removed from them. A descriptor stays
    // here after the server has closed its side, until the whole object goes.
    std::vector<Fd> socks_;
    std::vector<std::string> replies_;
    std::vector<bool> closed_;
};

class ListenLoad : public ::testing::Test {
protected:
    void SetUp() override { dir.write("www/a.txt", "alpha\n"); }
    // The extra lines land after EndDirectory and so apply to the whole server; each needs its own
    // newline at the end.
    std::string site(std::string_view extra) {
        return "Listen ${PORT}\nDocumentRoot ${DIR}/www\nBeginDirectory ${DIR}/www\nAllow all\nEndDirectory\n" +
               std::string(extra);
    }
    // Outlives the DorvServer that each test declares in its own body, so the files are there for
    // as long as the server runs.
    TempDir dir;
};

// All 200 connections come from one address with a cap of 64, so 64 wait and 200 - 64 = 136 get
// the 503. A second address is served meanwhile, to show that the cap counts per client.
TEST_F(ListenLoad, TwoHundredSlowConnectionsFromOneClientAreCutAtSixtyFourAndOthersAreServed) {
    DorvServer server(dir);
    ASSERT_TRUE(server.start(site("MaxConnectionsPerClient 64\n"), {}, false));
    SlowClients slow(server.port(), {"127.0.0.1"}, 200);
    // Only this flag is used by both threads at once. The latencies and failures belong to the
    // other thread until join, and so need no lock.
    std::atomic<bool> done{false};
    std::vector<double> latencies;
    size_t failures = 0;
    std::thread other([&] {
        while (!done) {
            // Taken before the connection is made, so the latency includes the wait to be accepted
            // as well as the answer.
            const auto t0 = Clock::now();
            const RawReply r = read_until_close(request_from("127.0.0.2", server.port(), kRequest), 10s);
            latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            // Comparing the body counts a 503, an empty reply and a reply cut by the time limit
            // alike as failures.
            failures += parse_response(r.bytes).body != "alpha\n";
            std::this_thread::sleep_for(20ms);
        }
    });
    slow.run_for(4s);
    done = true;
    other.join();

    EXPECT_EQ(slow.answered_with(expected_503(server.port())), 136u);
    EXPECT_EQ(slow.still_waiting(), 64u);
    EXPECT_EQ(failures, 0u);
    ASSERT_FALSE(latencies.empty());
    const double worst = *std::max_element(latencies.begin(), latencies.end());
    RecordProperty("other_client_requests", std::to_string(latencies.size()));
    RecordProperty("other_client_worst_ms", std::to_string(worst));
    std::printf("client 127.0.0.2: %zu requests, worst latency %.1f ms, median %.1f ms\n", latencies.size(), worst,
                percentile(latencies, 50));
}

TEST_F(ListenLoad, TheTotalCapHoldsForConnectionsFromManyClients) {
    DorvServer server(dir);
    ASSERT_TRUE(server.start(site("MaxConnections 100\nMaxConnectionsPerClient 0\n"), {}, false));
    // Ten addresses with 20 connections each make 200, twice the total cap: 100 must wait and 100
    // must be shed.
    const std::vector<const char*> sources = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5",  "127.0.0.6",
                                              "127.0.0.7", "127.0.0.8", "127.0.0.9", "127.0.0.10", "127.0.0.11"};
    SlowClients slow(server.port(), sources, 20);
    slow.run_for(3s);
    EXPECT_EQ(slow.answered_with(expected_503(server.port())), 100u);
    EXPECT_EQ(slow.still_waiting(), 100u);
    // Counts from the server's side too: each waiting connection has its process, and the shed
    // ones have left none behind.
    EXPECT_EQ(server.connection_processes().size(), 100u);
}

TEST_F(ListenLoad, AfterAThousandCrashesAndAHundredKillsTheCapsAdmitTheirFullNumber) {
    DorvServer server(dir);
    ASSERT_TRUE(server.start(
        site("LoadModule ${MODULES}/mod_crash_request.so\nMaxConnections 128\nMaxConnectionsPerClient 64\n"), {},
        false));
    const LoadResult crashes = run_load(server.port(), {{"GET /crash HTTP/1.0\r\n\r\n", ""}}, 1000, 16, 120s);
    EXPECT_EQ(crashes.completed, 1000u);
    // Two rounds of 50 make the hundred kills. Both use the same address, so places lost in the
    // first would show in the second: 50 lost of 64 would leave room for only 14.
    for (int round = 0; round < 2; ++round) {
        SlowClients held(server.port(), {"127.0.0.2"}, 50);
        // Killing sooner would miss the processes not yet started, and fewer than 50 would die.
        ASSERT_TRUE(wait_until([&] { return server.connection_processes().size() == 50; }, 10s));
        for (pid_t pid : server.connection_processes()) ::kill(pid, SIGKILL);
        ASSERT_TRUE(server.wait_connections_done(5s));
    }

    // One more than the per-client cap. Had any crash or kill kept its place in the count, fewer
    // than 64 would be waiting here.
    SlowClients first(server.port(), {"127.0.0.1"}, 65);
    first.run_for(1500ms);
    EXPECT_EQ(first.still_waiting(), 64u);
    EXPECT_EQ(first.answered_with(expected_503(server.port())), 1u);
    // The first 64 are still open, so these bring the total to 64 + 64 = 128, exactly
    // MaxConnections.
    SlowClients second(server.port(), {"127.0.0.3"}, 64);
    second.run_for(1500ms);
    EXPECT_EQ(second.still_waiting(), 64u);
    // This address holds no connection yet, so only the total cap can turn it away.
    const RawReply full = read_until_close(request_from("127.0.0.4", server.port(), kRequest), 5s);
    EXPECT_EQ(full.bytes, expected_503(server.port()));
}

TEST_F(ListenLoad, AKilledListeningProcessIsReplacedAndNoRequestFailsAfterwards) {
    DorvServer server(dir);
    ASSERT_TRUE(server.start(site("ListenProcesses 4\nMaxConnectionsPerClient 0\n"), {}, false));
    ASSERT_TRUE(wait_until([&] { return children_of(server.pid()).size() == 4; }, 5s));
    const std::string expected = fetch(server.port(), kRequest);
    ASSERT_EQ(parse_response(expected).body, "alpha\n");
    std::this_thread::sleep_for(1100ms);  // past the delay for a listener that ends at once

    LoadResult during;
    std::thread load([&] { during = run_load(server.port(), {{kRequest, expected}}, 3000, 32, 60s); });
    std::this_thread::sleep_for(300ms);
    const pid_t victim = children_of(server.pid()).at(2).pid;
    ::kill(victim, SIGKILL);
    load.join();
    // Three of the first four listeners are left, so a count of four without the victim needs a
    // replacement. The load after this must be faultless; failures during the kill are only
    // printed.
    ASSERT_TRUE(wait_until(
        [&] {
            const auto now = children_of(server.pid());
            return std::count_if(now.begin(), now.end(), [&](const ProcStat& p) { return p.pid != victim; }) >= 4;
        },
        5s));
    std::printf("during the kill: %zu completed, %zu failed\n", during.completed, during.errors + during.mismatches);

    const LoadResult after = run_load(server.port(), {{kRequest, expected}}, 3000, 32, 60s);
    EXPECT_EQ(after.completed, 3000u);
    EXPECT_EQ(after.errors, 0u);
    EXPECT_EQ(after.mismatches, 0u) << after.first_mismatch;

    // Collected before the stop, since the listeners can be found only as children of a running
    // server. A child that has exited but is not yet reaped has no resident memory and is left
    // out.
    std::vector<pid_t> listeners;
    for (const ProcStat& p : children_of(server.pid()))
        if (status_kib(p.pid, "VmRSS") > 0) listeners.push_back(p.pid);
    server.stop();
    for (pid_t pid : listeners)
        EXPECT_TRUE(wait_until([&] { return !proc_stat(pid).has_value(); }, 3s)) << pid << " is still there";
}

class Reloads : public ListenLoad, public ::testing::WithParamInterface<int> {};

TEST_P(Reloads, ThreeReloadsUnderLoadRefuseAndResetNothing) {
    DorvServer server(dir);
    const std::string config = site("MaxConnectionsPerClient 0\nListenProcesses " + std::to_string(GetParam()) + "\n");
    ASSERT_TRUE(server.start(config, {}, false));
    const std::string expected = fetch(server.port(), kRequest);
    ASSERT_EQ(parse_response(expected).body, "alpha\n");

    std::atomic<bool> done{false};
    LoadResult total;
    // The flag is looked at only between batches of 500, so load runs through every reload and the
    // last batch is finished before join returns.
    std::thread load([&] {
        while (!done) {
            const LoadResult r = run_load(server.port(), {{kRequest, expected}}, 500, 32, 60s);
            total.completed += r.completed;
            total.errors += r.errors;
            total.mismatches += r.mismatches;
            if (total.first_mismatch.empty()) total.first_mismatch = r.first_mismatch;
        }
    });
    for (int reload = 1; reload <= 3; ++reload) {
        std::this_thread::sleep_for(700ms);
        ::kill(server.pid(), SIGHUP);
        // The start itself logs the line once, so reload 1 waits for two and reload 3 for four.
        // Waiting keeps each SIGHUP from arriving before the last reload is done.
        ASSERT_TRUE(
            wait_until([&] { return count_of(server.log(), " running...") == static_cast<size_t>(reload + 1); }, 10s));
    }
    std::this_thread::sleep_for(700ms);
    done = true;
    load.join();
    std::printf("%zu requests during three reloads, %zu refused or reset, %zu wrong\n", total.completed, total.errors,
                total.mismatches);
    // Without this, a load that never completed a request could pass the two checks below.
    EXPECT_GT(total.completed, 0u);
    EXPECT_EQ(total.errors, 0u);
    EXPECT_EQ(total.mismatches, 0u) << total.first_mismatch;
}

INSTANTIATE_TEST_SUITE_P(ListenProcesses, Reloads, ::testing::Values(1, 4),
                         [](const auto& info) { return "ListenProcesses" + std::to_string(info.param); });

TEST_F(ListenLoad, WrkDuringThreeReloadsSeesNoFailedRequest) {
    if (::access("/usr/bin/wrk", X_OK) != 0) GTEST_SKIP() << "wrk is not installed";
    DorvServer server(dir);
    ASSERT_TRUE(server.start(site("MaxConnectionsPerClient 0\nListenProcesses 2\n"), {}, false));
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/a.txt";
    ProcessResult wrk;
    std::thread load([&] {
        RunOptions opts;
        opts.timeout = 30s;
        // Connection: close makes wrk open a new connection for each request, so the reloads are
        // met by a steady stream of connects. The run lasts 4 s and the three pauses take 2.4 s,
        // which leaves 1.6 s for the reloads themselves.
        wrk = run_process("/usr/bin/wrk", {"wrk", "-t2", "-c32", "-d4s", "-H", "Connection: close", url}, opts);
    });
    for (int reload = 1; reload <= 3; ++reload) {
        std::this_thread::sleep_for(800ms);
        ::kill(server.pid(), SIGHUP);
        ASSERT_TRUE(
            wait_until([&] { return count_of(server.log(), " running...") == static_cast<size_t>(reload + 1); }, 10s));
    }
    load.join();
    std::printf("%s", wrk.out.c_str());
    EXPECT_EQ(wrk.exit_status, 0) << wrk.err;
    EXPECT_NE(wrk.out.find("requests in"), std::string::npos);
    // wrk prints this line, and the socket errors line below, only when there is something to
    // count, so their absence is the good case.
    EXPECT_EQ(wrk.out.find("Non-2xx"), std::string::npos) << wrk.out;
    // wrk's read errors come from its retry on the closed connection; a
    // refused connect or a time-out would be the server's.
    const size_t errors = wrk.out.find("Socket errors:");
    if (errors != std::string::npos) {
        EXPECT_NE(wrk.out.find("connect 0,", errors), std::string::npos) << wrk.out;
        EXPECT_NE(wrk.out.find("timeout 0", errors), std::string::npos) << wrk.out;
    }
}

}  // namespace
}  // namespace dorv::e2e::hostile
