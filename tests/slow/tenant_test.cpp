// What a site's own user, and clients, can do to the whole server: signal
// the connection processes that serve the site at any moment, stop them,
// and kill the processes of a generation. The server must go on serving
// every other host, end on SIGTERM, and give every place of its caps back.
// Each wait is bounded; every process the tests stop they also kill.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <chrono>
#include <cstdio>
#include <random>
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

const std::string kRequest = "GET /a.txt HTTP/1.0\r\n\r\n";
const std::string kPartial = "GET /a.txt HTTP/1.0\r\n";

bool ended(pid_t pid) {
    const auto stat = proc_stat(pid);
    return !stat || stat->state == 'Z';
}

// A process of the test that runs as a site's user and sends the signals it
// is told to, as that user: what a tenant may do to the processes that
// serve its site.
class Tenant {
public:
    explicit Tenant(const passwd& who) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(in[1]);
            ::close(out[0]);
            if (::setgid(who.pw_gid) != 0 || ::setuid(who.pw_uid) != 0) _exit(1);
            Order order{};
            while (::read(in[0], &order, sizeof order) == sizeof order) {
                // Spun, not slept: a sleep is far coarser than the moments aimed at.
                const auto at = Clock::now() + std::chrono::microseconds(order.delay_us);
                while (Clock::now() < at) {}
                const int error = ::kill(order.pid, order.signo) == 0 ? 0 : errno;
                if (::write(out[1], &error, sizeof error) != sizeof error) break;
            }
            _exit(0);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~Tenant() {
        if (to_ >= 0) ::close(to_);
        if (from_ >= 0) ::close(from_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    Tenant(const Tenant&) = delete;
    Tenant& operator=(const Tenant&) = delete;

    bool ready() const { return pid_ > 0 && to_ >= 0; }
    // Tells it to send signo to pid delay_us from now; result() is the
    // errno of its kill (0: sent).
    void order(pid_t pid, int signo, int delay_us) {
        const Order o{pid, signo, delay_us};
        ordered_ = ::write(to_, &o, sizeof o) == sizeof o;
    }
    int result() {
        int error = -1;
        if (!ordered_ || ::read(from_, &error, sizeof error) != sizeof error) return -1;
        return error;
    }

private:
    struct Order {
        pid_t pid;
        int signo;
        int delay_us;
    };
    pid_t pid_ = -1;
    bool ordered_ = false;
    int to_ = -1;
    int from_ = -1;
};

class Tenants : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        dir.write("www/a.txt", "alpha\n");
        ASSERT_EQ(::chmod((dir / "www").c_str(), 0755), 0);
        ASSERT_EQ(::chmod((dir / "www/a.txt").c_str(), 0644), 0);
    }
    std::string site(std::string_view extra) {
        return "Listen ${PORT}\nDocumentRoot ${DIR}/www\nBeginDirectory ${DIR}/www\nAllow all\nEndDirectory\n" +
               std::string(extra);
    }
    // The listening processes' CPU share of one core over `span`.
    static double cpu_share(const std::vector<pid_t>& pids, std::chrono::milliseconds span) {
        const auto ticks = [&] {
            long sum = 0;
            for (pid_t p : pids) sum += proc_stat(p).value_or(ProcStat{}).cpu_ticks;
            return sum;
        };
        const long before = ticks();
        std::this_thread::sleep_for(span);
        return static_cast<double>(ticks() - before) / static_cast<double>(ticks_per_second()) /
               std::chrono::duration<double>(span).count();
    }

    TempDir dir;
};

// Ends, as it goes, every process that a test stopped: declared after the
// server, so that it goes first (a stopped process holds the server's
// output open).
struct Stopped {
    std::vector<pid_t> pids;
    Stopped() = default;
    Stopped(const Stopped&) = delete;
    Stopped& operator=(const Stopped&) = delete;
    ~Stopped() {
        for (pid_t pid : pids) ::kill(pid, SIGKILL);
    }
};

TEST_F(Tenants, ASiteUserThatKillsAndStopsItsConnectionProcessesAtAnyMomentCannotStopTheServer) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the server must serve a host as another user";
    const passwd* pw = ::getpwnam("daemon");
    if (pw == nullptr || pw->pw_uid == 0) GTEST_SKIP() << "needs the user daemon";
    Tenant tenant(*pw);
    ASSERT_TRUE(tenant.ready());
    DorvServer server(dir);
    ASSERT_TRUE(server.start(site("LoadModule " DORV_BUILD_DIR "/modules/mod_user.so\n"
                                  "BeginVirtualHost tenant.test\nDocumentRoot ${DIR}/www\nUser daemon\n"
                                  "EndVirtualHost\nMaxConnectionsPerClient 0\n"),
                             {}, false));
    Stopped stopped;
    const std::string tenant_request = "GET /a.txt HTTP/1.0\r\nHost: tenant.test\r\nContent-Length: 4\r\n\r\n";

    // A connection process holds nothing of the count: neither its memory
    // nor its descriptor.
    {
        Fd slow = connect_loopback(server.port());
        ASSERT_TRUE(send_all(slow, kPartial));
        ASSERT_TRUE(wait_until([&] { return server.connection_processes().size() == 1; }, 5s));
        const pid_t p = server.connection_processes().at(0);
        const std::string maps = read_file("/proc/" + std::to_string(p) + "/maps").value_or("");
        EXPECT_EQ(maps.find("dorv-connections"), std::string::npos) << "the count is mapped in a connection process";
        std::string targets;
        for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(p) + "/fd")) {
            std::error_code error;
            targets += std::filesystem::read_symlink(e.path(), error).string() + "\n";
        }
        EXPECT_EQ(targets.find("dorv-connections"), std::string::npos) << targets;
    }
    ASSERT_TRUE(server.wait_connections_done(10s));

    std::mt19937 random(24);
    int signalled = 0;
    constexpr int kAttempts = 400;
    constexpr int kAimUs = 40;
    int attempt = 0;
    for (; attempt < kAttempts; ++attempt) {
        const std::vector<pid_t> before = server.connection_processes();
        Fd sock = connect_loopback(server.port());
        pid_t target = -1;
        const auto deadline = Clock::now() + 2s;
        while (target < 0 && Clock::now() < deadline) {
            for (pid_t p : server.connection_processes())
                if (std::find(before.begin(), before.end(), p) == before.end()) target = p;
        }
        if (target < 0) break;  // no connection process started: the server is stuck
        ASSERT_TRUE(send_all(sock, tenant_request));
        // Around the end of the response: the process waits for the
        // client to close (the request announced a body), and gives its
        // place up as it ends, some ten microseconds after the close. The
        // tenant signals it up to kAimUs after the close, or while it still
        // sends.
        const int signo = random() % 2 == 0 ? SIGKILL : SIGSTOP;
        const bool after_close = random() % 4 != 0;
        const int delay_us = static_cast<int>(random() % kAimUs);
        if (after_close) {
            read_until_close(sock, 2s);
            tenant.order(target, signo, delay_us);
            sock = Fd();
        } else {
            tenant.order(target, signo, 0);
        }
        const int result = tenant.result();
        if (result == 0) {
            ++signalled;
            if (signo == SIGSTOP) stopped.pids.push_back(target);
        }
    }
    RecordProperty("signals_sent", signalled);
    std::printf("%d attempts, %d signals sent\n", attempt, signalled);
    EXPECT_EQ(attempt, kAttempts) << "no connection process was started after attempt " << attempt;
    if (attempt == kAttempts) {
        ASSERT_GT(signalled, kAttempts / 4) << "the tenant could not signal its processes";
    }

    // Another host is served at once, nothing spins, and SIGTERM ends it.
    const auto t0 = Clock::now();
    const RawReply other = round_trip(server.port(), kRequest, 5s);
    EXPECT_EQ(parse_response(other.bytes).body, "alpha\n");
    EXPECT_LT(Clock::now() - t0, 1s);
    std::vector<pid_t> servers{server.pid()};
    const double share = cpu_share(servers, 5s);
    RecordProperty("listener_cpu_share", std::to_string(share));
    EXPECT_LT(share, 0.05) << "the listening process used " << share * 100 << "% of a core";
    const pid_t pid = server.pid();
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_TRUE(wait_until([&] { return ended(pid); }, 3s)) << "SIGTERM did not end the server";
}

TEST_F(Tenants, ConnectionProcessesStoppedAtTheCapGiveTheirPlacesBackWithinTheSendTimeOut) {
    DorvServer server(dir);
    // HeadGrace 0: the stopped processes wait for their heads, and would
    // otherwise give way to new connections one by one after 5 s.
    ASSERT_TRUE(server.start(site("MaxConnections 10\nMaxConnectionsPerClient 0\nHeadGrace 0\n"), {}, false));
    Stopped stopped;
    {
        std::vector<Fd> held;
        for (int i = 0; i < 10; ++i) held.push_back(request_from("127.0.0.2", server.port(), kPartial));
        ASSERT_TRUE(wait_until([&] { return server.connection_processes().size() == 10; }, 5s));
        for (pid_t p : server.connection_processes()) {
            ASSERT_EQ(::kill(p, SIGSTOP), 0);
            stopped.pids.push_back(p);
        }
    }  // their clients close
    ASSERT_EQ(fetch(server.port(), kRequest), expected_503(server.port()));
    // The bound: the send time-out (30 s), and the second of the sweep.
    const auto start = Clock::now();
    bool served = false;
    while (!served && Clock::now() - start < 40s) {
        served = parse_response(fetch(server.port(), kRequest)).body == "alpha\n";
        if (!served) std::this_thread::sleep_for(500ms);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    RecordProperty("seconds_until_served", std::to_string(seconds));
    EXPECT_TRUE(served) << "no place came back in 40 s";
    EXPECT_LT(seconds, 33.0);
    for (pid_t p : stopped.pids) EXPECT_TRUE(wait_until([&] { return !proc_stat(p).has_value(); }, 5s)) << p;
}

TEST_F(Tenants, AfterTheGenerationsProcessAndItsConnectionProcessesAreKilledTheCapsAdmitTheirFullNumber) {
    DorvServer server(dir);
    const std::string config = site("ListenProcesses 4\nMaxConnections 20\nMaxConnectionsPerClient 0\n");
    ASSERT_TRUE(server.start(config, {}, false));
    ASSERT_TRUE(wait_until([&] { return children_of(server.pid()).size() == 4; }, 5s));
    ::kill(server.pid(), SIGHUP);
    ASSERT_TRUE(wait_until([&] { return count_of(server.log(), " running...") == 2; }, 10s));
    // The old listening processes end; the generation's process remains.
    ASSERT_TRUE(wait_until([&] { return children_of(server.pid()).size() == 1; }, 5s));
    const pid_t generation = children_of(server.pid()).at(0).pid;
    ASSERT_TRUE(wait_until([&] { return children_of(generation).size() == 4; }, 5s));

    std::vector<Fd> held;
    for (int i = 0; i < 12; ++i) held.push_back(request_from("127.0.0.2", server.port(), kPartial));
    std::vector<pid_t> counted;
    ASSERT_TRUE(wait_until(
        [&] {
            counted.clear();
            for (const ProcStat& l : children_of(generation))
                for (const ProcStat& c : children_of(l.pid)) counted.push_back(c.pid);
            return counted.size() == 12;
        },
        5s));
    ASSERT_EQ(::kill(generation, SIGKILL), 0);
    ASSERT_TRUE(wait_until([&] { return count_of(server.log(), " running...") == 3; }, 10s));
    for (pid_t p : counted) ::kill(p, SIGKILL);
    for (pid_t p : counted) ASSERT_TRUE(wait_until([&] { return !proc_stat(p).has_value(); }, 5s)) << p;
    held.clear();

    // Twenty places: twenty slow heads are admitted, the next one is not.
    std::vector<Fd> full;
    for (int i = 0; i < 20; ++i) full.push_back(request_from("127.0.0.3", server.port(), kPartial));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(fetch(server.port(), kRequest), expected_503(server.port()));
    for (Fd& f : full) {
        pollfd p{f.get(), POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 0), 0) << "a slow head was answered: its place was taken";
    }
}

TEST_F(Tenants, SlowHeadsFromTwentyAddressesGiveWayToAClientFromAnother) {
    DorvServer server(dir);
    ASSERT_TRUE(server.start(site("MaxConnections 128\n"), {}, false));
    // 20 addresses × 30 connections that send a byte of their head every
    // second; 128 of them hold the places.
    std::vector<Fd> slow;
    for (int a = 0; a < 20; ++a) {
        const std::string source = "127.0.1." + std::to_string(a + 1);
        for (int i = 0; i < 30; ++i) slow.push_back(request_from(source.c_str(), server.port(), kPartial));
    }
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        while (!done) {
            for (const Fd& f : slow) ::send(f.get(), "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(100ms);
        }
    });
    ASSERT_TRUE(wait_until([&] { return server.connection_processes().size() == 128; }, 10s));
    EXPECT_EQ(parse_response(fetch(server.port(), kRequest)).status(), 503) << "the cap is not full";
    // Past the grace (5 s by default), the oldest slow heads give way.
    std::this_thread::sleep_for(6s);
    std::vector<double> seconds;
    for (int i = 0; i < 20; ++i) {
        const auto t0 = Clock::now();
        const RawReply reply = read_until_close(request_from("127.0.2.1", server.port(), kRequest), 5s);
        seconds.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        EXPECT_EQ(parse_response(reply.bytes).body, "alpha\n") << "request " << i;
        EXPECT_LT(seconds.back(), 1.0) << "request " << i;
    }
    done = true;
    trickle.join();
    RecordProperty("worst_seconds", std::to_string(*std::max_element(seconds.begin(), seconds.end())));
}

TEST_F(Tenants, AConnectionProcessOverMaxConnectionMemoryEndsAloneAndTheServerGoesOn) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer's shadow memory takes terabytes of address space: no limit is set";
#else
    constexpr int kEntries = 100000;
    // A listing keeps its names, not its page: names of 200 bytes make it
    // need about 20 MiB, past the limit below.
    const std::string padding(190, 'x');
    dir.mkdir("www/big");
    for (int i = 0; i < kEntries; ++i) {
        const std::string name = dir / ("www/big/entry-" + std::to_string(i) + "-" + padding);
        Fd f(::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(f) << name;
    }
    long base_kib = 0;
    {
        DorvServer server(dir);
        ASSERT_TRUE(server.start(site("MaxListingEntries 0\n"), {}, false));
        base_kib = status_kib(server.pid(), "VmSize");
        const Response r = parse_response(fetch(server.port(), "GET /big/ HTTP/1.0\r\n\r\n"));
        EXPECT_EQ(r.status(), 200) << "the listing needs no more than the default limit";
    }
    ASSERT_GT(base_kib, 0);
    // A dozen MiB above what a process starts with: the listing needs more.
    const long limit_mib = base_kib / 1024 + 12;
    DorvServer server(dir);
    ASSERT_TRUE(server.start(site("MaxListingEntries 0\nMaxConnectionMemory " + std::to_string(limit_mib) + "\n"),
                             {}, false));
    const RawReply big = round_trip(server.port(), "GET /big/ HTTP/1.0\r\n\r\n", 20s);
    EXPECT_TRUE(big.closed);
    EXPECT_NE(parse_response(big.bytes).status(), 200) << "the listing was built within " << limit_mib << " MiB";
    EXPECT_EQ(get(server.port(), "/a.txt").body, "alpha\n");
    EXPECT_TRUE(server.running());
#endif
}

}  // namespace
}  // namespace dorv::e2e::hostile
