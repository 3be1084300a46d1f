// The listening process's written pages are paid again at every fork (see
// HACKING.md): serving must not add to them. The listener's dirty private
// pages are read from /proc/PID/smaps right after start and again after a
// load of files, listings, errors, bad requests and 503s over the cap; any
// growth fails.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dorv_harness.h"

namespace dorv::e2e {
namespace {

// Kilobytes written by the process in its private mappings (dirty, whether
// or not a child still shares the page), by mapping name.
struct written_pages {
    long total_kb = 0;
    std::map<std::string, long> by_mapping;

    std::string describe() const {
        std::ostringstream out;
        out << total_kb << " kB:";
        for (const auto& [name, kb] : by_mapping)
            if (kb != 0) out << ' ' << (name.empty() ? "anon" : name) << '=' << kb;
        return out.str();
    }
};

written_pages read_written_pages(pid_t pid) {
    written_pages pages;
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    static const std::regex header(R"(^[0-9a-f]+-[0-9a-f]+ (\S+) \S+ \S+ \S+\s*(.*)$)");
    bool private_mapping = false;
    std::string name;
    for (std::string line; std::getline(smaps, line);) {
        std::smatch m;
        if (std::regex_match(line, m, header)) {
            private_mapping = m[1].str().back() == 'p';
            name = m[2].str();
            continue;
        }
        if (!private_mapping) continue;
        for (const char* field : {"Private_Dirty:", "Shared_Dirty:"}) {
            if (line.rfind(field, 0) != 0) continue;
            const long kb = std::stol(line.substr(std::string(field).size()));
            pages.total_kb += kb;
            pages.by_mapping[name] += kb;
        }
    }
    return pages;
}

TEST(ForkPages, ServingWritesNoPageOfTheListeningProcess) {
    TempDir dir;
    dir.write("www/a.txt", std::string(1024, 'a'));
    dir.write("www/big.bin", std::string(1 << 20, 'b'));
    for (int i = 0; i < 200; ++i) dir.write("www/list/entry" + std::to_string(i) + ".txt", "x");
    DorvServer server(dir);
    // A low cap, so that the listener answers many connections with its 503.
    // An access log too: the listener writes the line of every 503 itself.
    ASSERT_TRUE(server.start(site_config("MIMEType .txt text/plain\nMaxConnections 3\nMaxConnectionsPerClient 0\n"
                                         "AccessLog ${DIR}/access.log combined\n"),
                             {}, false));
    const written_pages before = read_written_pages(server.pid());
    ASSERT_GT(before.total_kb, 0) << "no smaps for the listening process";

    const std::vector<std::string> requests = {
        make_request("GET", "/a.txt"),  make_request("HEAD", "/a.txt"), make_request("GET", "/big.bin"),
        make_request("GET", "/list/"),  make_request("GET", "/list"),   make_request("GET", "/missing"),
        make_request("POST", "/a.txt"), "GET / HTTP/9.9\r\n\r\n",       "garbage\r\n\r\n",
    };
    constexpr int kClients = 8;
    constexpr int kRounds = 40;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            for (int round = 0; round < kRounds; ++round) {
                // The client ends its side, so that no close waits for it.
                round_trip(server.port(), requests[(round + c) % requests.size()], kReplyTimeout, true);
            }
        });
    }
    for (std::thread& t : clients) t.join();
    ASSERT_TRUE(server.wait_connections_done());

    const written_pages after = read_written_pages(server.pid());
    EXPECT_LE(after.total_kb, before.total_kb)
        << "after start: " << before.describe() << "\nafter the load: " << after.describe();
}

}  // namespace
}  // namespace dorv::e2e
