// Kept connections under time and load: a client that dribbles its second
// request is cut at the request deadline like a first one, and reloads
// under keep-alive loads fail no request, while a connection of the old
// configuration answers at most the request in progress.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "../package/pkg_support.h"
#include "dorv_harness.h"
#include "hostile_support.h"
#include "listen_support.h"

namespace dorv::e2e::hostile {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kRequestDeadline = 30s;
constexpr auto kSlack = 15s;
// Seconds from the new configuration's start line to the old listening
// processes' end, at most.
constexpr double kRetireSlack = 1.0;

std::string site(std::string_view extra) {
    return "Listen ${PORT}\nDocumentRoot ${DIR}/www\nBeginDirectory ${DIR}/www\nAllow all\nEndDirectory\n"
           "MaxConnectionsPerClient 0\nKeepAlive on\n" +
           std::string(extra);
}

TEST(KeepAliveLoad, ADribbledSecondRequestIsCutAtTheRequestDeadline) {
    TempDir dir;
    dir.write("www/a.txt", "alpha\n");
    DorvServer server(dir);
    // The idle time is shorter than the dribble: once a request has begun,
    // only the request's own limits apply.
    ASSERT_TRUE(server.start(site("KeepAliveTimeout 2\n"), {}, false));
    Fd sock = connect_loopback(server.port());
    ASSERT_TRUE(send_all(sock, "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
    const RawReply first = read_until_close(sock, 1s);
    ASSERT_FALSE(first.closed);
    ASSERT_NE(first.bytes.find("alpha\n"), std::string::npos);

    const std::string request = "GET /a.txt HTTP/1.1\r\nX-Slow: " + std::string(64, 'd');
    const Trickled t = trickle_until_closed(sock, request, 4s, 60s);
    const double cut_after = t.seconds;
    RecordProperty("cut_off_after_s", std::to_string(cut_after));
    EXPECT_TRUE(t.closed);
    EXPECT_EQ(t.reply, "") << "a timed-out request gets no answer";
    EXPECT_GT(cut_after, std::chrono::duration<double>(kRequestDeadline).count() - 2);
    EXPECT_LT(cut_after, std::chrono::duration<double>(kRequestDeadline + kSlack).count());
    EXPECT_TRUE(wait_for_children(server.pid(), 0, kSlack).empty());
}

// Eight clients, each keeping a connection for as long as the server does,
// during three reloads that change the document root. A request on a kept
// connection that the server closed just then is sent again on a new one,
// as RFC 9112 section 9.3.1 allows for a GET; anything else is a failure.
// Each connection's answers all come from one configuration, and after a
// reload has taken over, a connection of the configuration before answers
// at most one more request.
class KeepAliveReloads : public ::testing::TestWithParam<int> {};

TEST_P(KeepAliveReloads, ThatChangeTheDocumentRootFailNoRequest) {
    const auto python = pkg::find_program("python3");
    if (!python) GTEST_SKIP() << "python3 is not installed";
    TempDir dir;
    for (int i = 0; i <= 3; ++i) dir.write("www" + std::to_string(i) + "/a.txt", "generation " + std::to_string(i));
    DorvServer server(dir);
    const auto config = [](int i) {
        const int processes = GetParam();
        return "Listen ${PORT}\nDocumentRoot ${DIR}/www" + std::to_string(i) + "\nBeginDirectory ${DIR}/www" +
               std::to_string(i) + "\nAllow all\nEndDirectory\nMaxConnectionsPerClient 0\nKeepAlive on\n" +
               "MaxKeepAliveRequests 0\nListenProcesses " + std::to_string(processes) + "\n";
    };
    ASSERT_TRUE(server.start(config(0), {}, false));
    // Prints one line per connection: its generations in the order served,
    // each with the time it was received; then the failures.
    const std::string script = R"(
import http.client, sys, threading, time
port, seconds = int(sys.argv[1]), float(sys.argv[2])
lines, failures, lock = [], [], threading.Lock()
def client():
    end = time.monotonic() + seconds
    conn, served = None, []
    while time.monotonic() < end:
        fresh = conn is None
        if fresh:
            conn, served = http.client.HTTPConnection("127.0.0.1", port, timeout=10), []
        try:
            conn.request("GET", "/a.txt")
            r = conn.getresponse()
            body = r.read().decode()
            served.append("%s@%.3f" % (body.split()[-1], time.monotonic()))
            if r.will_close:
                conn.close()
        except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError) as e:
            conn.close()
            if fresh or not served:
                with lock: failures.append("on a new connection: %r" % e)
        except Exception as e:
            conn.close()
            with lock: failures.append(repr(e))
        if conn.sock is None:
            with lock: lines.append(" ".join(served))
            conn = None
    if conn is not None:
        with lock: lines.append(" ".join(served))
threads = [threading.Thread(target=client) for _ in range(8)]
for t in threads: t.start()
for t in threads: t.join()
for l in lines: print("C", l)
for f in failures: print("F", f)
)";
    ProcessResult result;
    std::thread load([&] {
        RunOptions opts;
        opts.timeout = 60s;
        result = run_process(*python, {*python, "-c", script, std::to_string(server.port()), "4"}, opts);
    });
    std::vector<double> took_over;  // when each reload had taken over, on the clients' clock
    for (int reload = 1; reload <= 3; ++reload) {
        std::this_thread::sleep_for(800ms);
        write_config(server, config(reload));
        ::kill(server.pid(), SIGHUP);
        ASSERT_TRUE(
            wait_until([&] { return count_of(server.log(), " running...") == static_cast<size_t>(reload + 1); }, 10s));
        took_over.push_back(std::chrono::duration<double>(Clock::now().time_since_epoch()).count());
    }
    load.join();
    ASSERT_EQ(result.exit_status, 0) << result.err;
    std::istringstream out(result.out);
    std::string line;
    std::size_t connections = 0, responses = 0;
    while (std::getline(out, line)) {
        if (line.rfind("F ", 0) == 0) ADD_FAILURE() << line;
        if (line.rfind("C ", 0) != 0) continue;
        ++connections;
        std::istringstream words(line.substr(2));
        std::string word, generation;
        while (words >> word) {
            ++responses;
            const std::string g = word.substr(0, word.find('@'));
            const double at = std::stod(word.substr(word.find('@') + 1));
            if (generation.empty()) generation = g;
            EXPECT_EQ(g, generation) << "one connection, two configurations: " << line;
            // The old listening process retires just after the new one runs;
            // its connections then answer what is in progress and close.
            const std::size_t n = static_cast<std::size_t>(std::stoi(g));
            if (n < took_over.size() && at >= took_over[n] + kRetireSlack) {
                ADD_FAILURE() << "generation " << g << " still answers " << at - took_over[n]
                              << " s after the next one took over";
                break;
            }
        }
    }
    std::printf("%zu responses on %zu connections during three reloads\n", responses, connections);
    EXPECT_GT(responses, connections);
}

// One listening process is the server's first process, which goes on
// running after a reload; several end with their generation.
INSTANTIATE_TEST_SUITE_P(ListenProcesses, KeepAliveReloads, ::testing::Values(1, 3),
                         [](const auto& info) { return "ListenProcesses" + std::to_string(info.param); });

}  // namespace
}  // namespace dorv::e2e::hostile
