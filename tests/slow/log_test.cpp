// The log under load: connection processes that write long verbose lines to
// one log file at the same time never tear or glue each other's lines.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dorv_expect.h"
#include "dorv_harness.h"
#include "hostile_support.h"

namespace dorv::e2e::hostile {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// 8 clients, 2,000 requests each, every request with two 3,000-byte
// headers: their verbose lines together are longer than a stream's buffer,
// so a line that did not leave in one write of its own would be cut where
// the buffer ends and meet another process's line. Each client sends
// headers of its own letters, so a line glued from two requests shows.
TEST(Log, LongLinesFromManyConnectionsStayWholeUnderLoad) {
    constexpr size_t kClients = 8, kRequestsEach = 2000, kHeaderBytes = 3000, kCut = 1024;
    TempDir dir;
    dir.write("www/a.txt", "alpha\n");
    DorvServer server(dir);
    ASSERT_TRUE(server.start(site_config()));
    const std::string reply = file_response("application/octet-stream", "alpha\n", dir.mtime("www/a.txt"));

    std::vector<LoadTarget> targets;
    std::map<std::string, size_t> header_lines, access_lines;  // expected line -> count seen
    for (size_t c = 0; c < kClients; ++c) {
        const std::string agent(kHeaderBytes, static_cast<char>('a' + c));
        const std::string fill(kHeaderBytes, static_cast<char>('A' + c));
        targets.push_back({"GET /a.txt HTTP/1.0\r\nX-Fill: " + fill + "\r\nUser-Agent: " + agent + "\r\n\r\n", reply});
        const std::string logged = agent.substr(0, kCut) + "\\...";
        header_lines["HTTP........ Header: X-Fill: " + fill.substr(0, kCut) + "\\..."] = 0;
        header_lines["HTTP........ Header: User-Agent: " + logged] = 0;
        access_lines["\"GET /a.txt HTTP/1.0\" \"" + logged + "\""] = 0;
    }

    const auto start = Clock::now();
    const LoadResult r = run_load(server.port(), targets, kClients * kRequestsEach, kClients, 240s);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("log load: %zu completed in %.1f s, %zu errors\n", r.completed, seconds, r.errors);
    RecordProperty("requests_per_second", std::to_string(static_cast<double>(r.completed) / seconds));
    EXPECT_EQ(r.completed, kClients * kRequestsEach);
    EXPECT_EQ(r.errors, 0u);
    EXPECT_EQ(r.mismatches, 0u) << r.first_mismatch;
    ASSERT_TRUE(server.wait_connections_done(30s));

    std::istringstream log(server.log());
    size_t lines = 0, bad = 0;
    std::string first_bad;
    for (std::string line; std::getline(log, line); ++lines) {
        bool known = is_log_line(line);
        if (known && line.rfind("HTTP........ Header: ", 0) == 0) {
            const auto it = header_lines.find(line);
            known = it != header_lines.end();
            if (known) ++it->second;
        } else if (known && line.front() == '[' && line.find("]  - [") != std::string::npos) {
            const auto texts = access_texts(line + "\n");
            const auto it =
                texts.size() == 1 ? access_lines.find(access_request_part(texts.front())) : access_lines.end();
            known = it != access_lines.end();
            if (known) ++it->second;
        }
        if (!known && bad++ == 0) first_bad = line.substr(0, 300);
    }
    EXPECT_EQ(bad, 0u) << "of " << lines << " lines; the first: " << first_bad;
    for (const auto& [line, seen] : header_lines) EXPECT_EQ(seen, kRequestsEach) << line.substr(0, 40);
    for (const auto& [line, seen] : access_lines) EXPECT_EQ(seen, kRequestsEach) << line.substr(0, 40);
}

}  // namespace
}  // namespace dorv::e2e::hostile
