// The listening processes: the caps on connection processes and their 503,
// ListenProcesses, and the signals (SIGTERM, SIGUSR1, SIGHUP). The heavy
// versions (hundreds of connections, loads during reloads) are in
// tests/slow/listen_load_test.cpp.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "dorv_expect.h"
#include "dorv_harness.h"
#include "hostile_support.h"
#include "listen_support.h"

namespace dorv::e2e {
namespace {

using namespace std::chrono_literals;
using hostile::children_of;
using hostile::wait_for_children;

// The tests watch a running server from outside: through its replies, its log and its tree of
// processes. The cap tests fill places with this request, which lacks the closing blank line and
// so keeps a connection process waiting, and then look at what the next client gets. Signals and
// process ends take effect in their own time, so the tests poll the log or the process tree before
// they go on. With ListenProcesses 2 or 4 the listening processes are children of server.pid() and
// the connection processes are their children; after a reload the new server stands in between.
constexpr std::string_view kPartialRequest = "GET /a.txt HTTP/1.0\r\n";

std::string site(std::string_view extra) {
    return "Listen ${PORT}\nDocumentRoot ${DIR}/www\nBeginDirectory ${DIR}/www\nAllow all\nEndDirectory\n" +
           std::string(extra);
}

class Listen : public ::testing::Test {
protected:
    void SetUp() override { dir.write("www/a.txt", "alpha\n"); }

    // Opens connections from source that send part of a request and stay
    // open, and waits until the server runs a process for each.
    void hold(std::vector<Fd>& held, const char* source, int count) {
        // The target is relative to what already runs, so a test can call this several times, with
        // one source after another.
        const std::size_t before = server.connection_processes().size();
        for (int i = 0; i < count; ++i) {
            held.push_back(connect_from(source, server.port()));
            ASSERT_TRUE(held.back()) << "connect from " << source;
            ASSERT_TRUE(send_all(held.back(), kPartialRequest));
        }
        // A connect succeeds as soon as the kernel has completed the handshake, before the server
        // has accepted it. Without this wait the next client could arrive while the cap still has
        // room.
        ASSERT_TRUE(wait_until([&] { return server.connection_processes().size() >= before + count; }, 10s))
            << server.connection_processes().size() << " connection processes";
    }

    // The whole reply as bytes, which depends on the port, for comparison with what a refused
    // client reads.
    std::string shed_reply() const { return expected_503(server.port()); }

    TempDir dir;
    DorvServer server{dir};
};

TEST_F(Listen, OverThePerClientCapTheListenerAnswers503AndOtherClientsAreServed) {
    ASSERT_TRUE(server.start(site("MaxConnectionsPerClient 3\n")));
    std::vector<Fd> held;
    hold(held, "127.0.0.1", 3);

    const RawReply over = read_until_close(request_from("127.0.0.1", server.port(), "GET /a.txt HTTP/1.0\r\n\r\n"), 5s);
    EXPECT_EQ(over.bytes, shed_reply());
    // Closing a TCP socket that has unread input sends a reset, which can cost the client the
    // reply. The 503 has to end in an ordinary close.
    EXPECT_FALSE(over.reset);
    EXPECT_TRUE(server.wait_for_log("127.0.0.1 is over the cap of 3 connection processes per client: answered 503"));

    const RawReply other =
        read_until_close(request_from("127.0.0.2", server.port(), "GET /a.txt HTTP/1.0\r\n\r\n"), 5s);
    EXPECT_EQ(parse_response(other.bytes).body, "alpha\n");
    // The shed connection never had a process of its own.
    EXPECT_EQ(server.connection_processes().size(), 3u);
}

TEST_F(Listen, AtACapHeadGetsThe503HeadAloneAndGetThePage) {
    ASSERT_TRUE(server.start(site("MaxConnectionsPerClient 1\n")));
    std::vector<Fd> held;
    hold(held, "127.0.0.1", 1);
    const std::string page = shed_reply();
    // find() gives the start of the blank line; adding 4 keeps "\r\n\r\n" as part of the head.
    const std::string head = page.substr(0, page.find("\r\n\r\n") + 4);
    const struct {
        const char* request;
        std::string reply;
    } cases[] = {
        {"HEAD /a.txt HTTP/1.0\r\n\r\n", head},
        {"GET /a.txt HTTP/1.0\r\n\r\n", page},
        {"HEAD /a.txt HTTP/1.1\r\nHost: x\r\n\r\n", head},
    };
    // The listener only peeks at what has arrived when it accepts. It is held
    // stopped while the request is sent, so that the request is there when it
    // wakes, however busy the machine is.
    for (const auto& c : cases) {
        ASSERT_EQ(kill(server.pid(), SIGSTOP), 0);
        // The kernel completes the handshake and stores the data even while the listener is
        // stopped, so connecting and sending work here.
        Fd sock = request_from("127.0.0.1", server.port(), c.request);
        std::this_thread::sleep_for(100ms);
        ASSERT_EQ(kill(server.pid(), SIGCONT), 0);
        // Checked only after SIGCONT, so that a failed connect does not leave the server stopped.
        ASSERT_TRUE(sock) << c.request;
        const RawReply over = read_until_close(sock, 5s);
        EXPECT_FALSE(over.reset) << c.request;
        EXPECT_EQ(over.bytes, c.reply) << c.request;
    }
}

TEST_F(Listen, TheTotalCapCountsEveryClient) {
    ASSERT_TRUE(server.start(site("MaxConnections 3\nMaxConnectionsPerClient 0\n")));
    std::vector<Fd> held;
    // Three addresses with one connection each fill the cap of 3, and a fourth address that holds
    // nothing is still refused.
    for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) hold(held, source, 1);

    const RawReply over = read_until_close(request_from("127.0.0.5", server.port(), "GET /a.txt HTTP/1.0\r\n\r\n"), 5s);
    EXPECT_EQ(over.bytes, shed_reply());
    EXPECT_TRUE(server.wait_for_log("Over the cap of 3 connection processes: answered 503"));

    held.pop_back();  // one place comes free
    // Closing the client's end frees the place only once the connection process has ended, so the
    // request below has to wait for that.
    ASSERT_TRUE(wait_until([&] { return server.connection_processes().size() == 2; }, 10s));
    EXPECT_EQ(get(server.port(), "/a.txt").body, "alpha\n");
}

TEST_F(Listen, CrashedAndKilledConnectionProcessesGiveTheirPlacesBack) {
    ASSERT_TRUE(server.start(site("LoadModule ${MODULES}/mod_crash_request.so\nMaxConnectionsPerClient 4\n")));
    // Twenty crashes against a cap of 4: if a crashed process kept its place, the cap would be
    // full long before the end and hold() below would fail.
    for (int i = 0; i < 20; ++i) {
        const RawReply crashed = round_trip(server.port(), "GET /crash HTTP/1.0\r\n\r\n", 5s);
        ASSERT_TRUE(crashed.closed);
    }
    for (int round = 0; round < 3; ++round) {
        std::vector<Fd> held;
        hold(held, "127.0.0.1", 4);
        // SIGKILL cannot be caught, so the connection process has no chance to give its place back
        // itself.
        for (pid_t pid : server.connection_processes()) ::kill(pid, SIGKILL);
        ASSERT_TRUE(server.wait_connections_done(5s));
    }
    // All four places are free again, and the fifth is not.
    std::vector<Fd> held;
    hold(held, "127.0.0.1", 4);
    const RawReply over = read_until_close(request_from("127.0.0.1", server.port(), "GET /a.txt HTTP/1.0\r\n\r\n"), 5s);
    EXPECT_EQ(over.bytes, shed_reply());
}

TEST_F(Listen, AFailedForkAnswersThe503PageAndIsLogged) {
    hostile::LimitedServer limited(dir);
    // Only a privileged process can switch to another user, which the limit below needs.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the server as a user of its own";
    // RLIMIT_NPROC counts every process of the user: one of its own, which
    // no other test runs as, and room for the server alone.
    constexpr uid_t kUser = 54323;
    hostile::Limits limits;
    // Linux does not hold root to RLIMIT_NPROC, so the server has to run under another user for
    // the limit to work.
    limits.uid = kUser;
    limits.gid = kUser;
    // The server itself uses up the one process allowed, so the fork for the very first connection
    // fails.
    limits.nproc = 1;
    ASSERT_TRUE(limited.start(site(""), limits));
    const RawReply refused = round_trip(limited.port(), "GET /a.txt HTTP/1.0\r\n\r\n", 5s);
    EXPECT_TRUE(refused.closed);
    EXPECT_EQ(refused.bytes, expected_503(limited.port()));
    ASSERT_TRUE(wait_until([&] { return limited.log().find("Fork failure: ") != std::string::npos; }, 5s))
        << limited.log();
}

TEST_F(Listen, AnInterruptedWaitIsResumed) {
    // A stopped and continued process sees its wait end with EINTR, also
    // without a signal handler.
    ASSERT_TRUE(server.start(site("")));
    for (int i = 0; i < 3; ++i) {
        ::kill(server.pid(), SIGSTOP);
        // Gives the stop time to take effect. A SIGCONT discards a stop signal that is still
        // pending, and the wait would then never be interrupted.
        std::this_thread::sleep_for(50ms);
        ::kill(server.pid(), SIGCONT);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(get(server.port(), "/a.txt").body, "alpha\n") << "after stop " << i;
    }
    // Shows that the process first started is still there after all three interruptions.
    EXPECT_TRUE(server.running());
}

TEST_F(Listen, SigusrOneReopensTheLogFileAtItsPath) {
    ASSERT_TRUE(server.start(site("")));
    // A rename does not affect a file that is already open, so the server would write on into
    // dorv.log.1. A new file at the old path shows that it has reopened its log.
    ASSERT_EQ(std::rename(server.log_path().c_str(), (server.log_path() + ".1").c_str()), 0);
    ::kill(server.pid(), SIGUSR1);
    ASSERT_TRUE(wait_until([&] { return dir.exists("dorv.log"); }, 5s));
    EXPECT_EQ(get(server.port(), "/a.txt").body, "alpha\n");
    // The access line has to be written before the two files are counted: one line in the new
    // file, none in the old.
    ASSERT_TRUE(server.wait_connections_done());
    EXPECT_EQ(access_texts(server.log()).size(), 1u);
    EXPECT_EQ(access_texts(dir.read("dorv.log.1")).size(), 0u);
}

TEST_F(Listen, ARelativeLogPathNamesOneFileForSigusrOneAndSighupAfterTheChangeToServerRoot) {
    dir.mkdir("root");
    // ServerRoot changes the working directory after the start. A relative log path opened again
    // from there would name root/dorv.log, another file than the one in use until then.
    const std::string config = site("ServerRoot ${DIR}/root\n");
    // The harness runs the server in DIR: "dorv.log" is the log it reads.
    ASSERT_TRUE(server.start(config, {"-l", "dorv.log"}));
    EXPECT_EQ(get(server.port(), "/a.txt").body, "alpha\n");
    ::kill(server.pid(), SIGUSR1);
    ASSERT_TRUE(server.wait_connections_done());
    EXPECT_EQ(get(server.port(), "/a.txt").body, "alpha\n");
    ::kill(server.pid(), SIGHUP);
    ASSERT_TRUE(wait_until([&] { return count_of(server.log(), " running...") == 2; }, 10s)) << server.log();
    EXPECT_EQ(get(server.port(), "/a.txt").body, "alpha\n");
    // One request before SIGUSR1, one after it and one after SIGHUP make three access lines, all
    // in the same file.
    EXPECT_TRUE(wait_until([&] { return access_texts(server.log()).size() == 3; }, 5s)) << server.log();
    EXPECT_FALSE(dir.exists("root/dorv.log")) << "the log was split: " << dir.read("root/dorv.log");
}

TEST_F(Listen, SighupWithABrokenConfigurationKeepsTheRunningOne) {
    ASSERT_TRUE(server.start(site("")));
    write_config(server, site("DocumentRoot\n"));
    ::kill(server.pid(), SIGHUP);
    EXPECT_TRUE(server.wait_for_log(
        "Server...... Reload failed: Missing path at line 6; still serving the running configuration"))
        << server.log();
    EXPECT_EQ(get(server.port(), "/a.txt").body, "alpha\n");
    EXPECT_TRUE(server.wait_connections_done()) << "the new server that failed is still there";
    // The journal of a unit (the server's standard error) has the reason.
    EXPECT_NE(
        server.stderr_text().find("Could not read the config\n" + server.config_path() + ": Missing path at line 6\n"),
        std::string::npos)
        << server.stderr_text();
}

TEST_F(Listen, SighupServesTheNewDocumentRootAndPortsAndLoadsModulesAgain) {
    dir.write("www2/a.txt", "beta\n");
    ASSERT_TRUE(server.start(site("")));
    // A connection in progress finishes under the configuration it began with.
    Fd early = connect_loopback(server.port());
    ASSERT_TRUE(send_all(early, kPartialRequest));
    // The running server must have taken the connection before the reload; otherwise the new one
    // could accept it and answer with "beta".
    ASSERT_TRUE(wait_until([&] { return server.connection_processes().size() == 1; }, 5s));

    write_config(server,
                 "Listen ${PORT} ${PORT2}\nDocumentRoot ${DIR}/www2\nBeginDirectory ${DIR}/www2\nAllow all\n"
                 "EndDirectory\nLoadModule ${MODULES}/mod_version.so\n");
    ::kill(server.pid(), SIGHUP);
    ASSERT_TRUE(wait_until([&] { return count_of(server.log(), " running...") == 2; }, 10s)) << server.log();
    ASSERT_TRUE(server.wait_for_log("Reloaded the configuration"));
    // The first port was open before the reload and the second is new. Both must serve the new
    // root and show the module in the Server header.
    for (int port : {server.port(0), server.port(1)}) {
        const Response r = get(port, "/a.txt");
        EXPECT_EQ(r.body, "beta\n") << port;
        EXPECT_EQ(r.header("Server").value_or(""), std::string(kSignature) + " mod_version/1.0");
    }
    // The blank line completes the request only now, after the reload. The old page and a Server
    // header without the module show that the old configuration still applies to it.
    ASSERT_TRUE(send_all(early, "\r\n"));
    const Response old = parse_response(read_until_close(early, 5s).bytes);
    EXPECT_EQ(old.body, "alpha\n");
    EXPECT_EQ(old.header("Server").value_or(""), std::string(kSignature));
}

TEST_F(Listen, AfterAReloadAKilledServerIsStartedAgain) {
    ASSERT_TRUE(server.start(site("")));
    ::kill(server.pid(), SIGHUP);
    ASSERT_TRUE(server.wait_for_log("Reloaded the configuration")) << server.log();
    // The first process stays and the new server becomes its child. Exactly one child means that
    // front() is that server and not a remnant of the old one.
    ASSERT_TRUE(wait_until([&] { return children_of(server.pid()).size() == 1; }, 5s));
    const pid_t reloaded = children_of(server.pid()).front().pid;
    ::kill(reloaded, SIGKILL);
    EXPECT_TRUE(server.wait_for_log("Listening processes started again")) << server.log();
    ASSERT_TRUE(wait_until(
        [&] {
            const auto now = children_of(server.pid());
            // Checking the pid as well keeps the killed process, which may still be listed for a
            // moment, from passing as its replacement.
            return now.size() == 1 && now.front().pid != reloaded;
        },
        5s));
    EXPECT_EQ(get(server.port(), "/a.txt").body, "alpha\n");
}

TEST_F(Listen, AReloadedServerKeepsItsProcessName) {
    // Started through /proc/self/exe, it would be called "exe" in ps and top.
    auto comm = [](pid_t pid) { return read_file("/proc/" + std::to_string(pid) + "/comm").value_or("(gone)"); };
    ASSERT_TRUE(server.start(site("ListenProcesses 2\n")));
    ASSERT_EQ(comm(server.pid()), "dorv\n");
    // The second round reloads a server that was itself started by a reload.
    for (size_t reload = 1; reload <= 2; ++reload) {
        SCOPED_TRACE(reload);
        ::kill(server.pid(), SIGHUP);
        ASSERT_TRUE(wait_until([&] { return count_of(server.log(), "Reloaded the configuration") == reload; }, 10s))
            << server.log();
        // The new server and its two listening processes, once the old
        // listening processes have ended.
        std::vector<pid_t> processes;
        ASSERT_TRUE(wait_until(
            [&] {
                const auto children = children_of(server.pid());
                if (children.size() != 1) return false;
                // Assigned anew at each poll, so that pids from an earlier try do not add up. The
                // new server and its two listening processes make 3.
                processes = {children.front().pid};
                for (const auto& grandchild : children_of(children.front().pid)) processes.push_back(grandchild.pid);
                return processes.size() == 3;
            },
            10s));
        for (pid_t pid : processes) EXPECT_EQ(comm(pid), "dorv\n") << pid;
    }
}

TEST_F(Listen, FourListeningProcessesReplaceOneThatIsKilledAndEndOnSigterm) {
    ASSERT_TRUE(server.start(site("ListenProcesses 4\n")));
    ASSERT_TRUE(wait_until([&] { return children_of(server.pid()).size() == 4; }, 5s));
    const std::vector<hostile::ProcStat> first = children_of(server.pid());

    ::kill(first[1].pid, SIGKILL);
    ASSERT_TRUE(wait_until(
        [&] {
            const auto now = children_of(server.pid());
            // Four alone would not do, since the count is also four before the killed process
            // disappears.
            return now.size() == 4 &&
                   std::none_of(now.begin(), now.end(), [&](const auto& p) { return p.pid == first[1].pid; });
        },
        5s));
    EXPECT_TRUE(server.wait_for_log("ended unexpectedly; starting another"));
    const std::string request = "GET /a.txt HTTP/1.0\r\n\r\n";
    // This reply is the model for the 200 requests of the load, so its own body is checked first.
    const std::string expected = fetch(server.port(), request);
    ASSERT_EQ(parse_response(expected).body, "alpha\n");
    const hostile::LoadResult load = hostile::run_load(server.port(), {{request, expected}}, 200, 16, 30s);
    EXPECT_EQ(load.completed, 200u);
    EXPECT_EQ(load.errors, 0u);
    EXPECT_EQ(load.mismatches, 0u) << load.first_mismatch;

    // Every listening process is told to reopen the log.
    ASSERT_EQ(std::rename(server.log_path().c_str(), (server.log_path() + ".1").c_str()), 0);
    ::kill(server.pid(), SIGUSR1);
    ASSERT_TRUE(wait_until([&] { return dir.exists("dorv.log"); }, 5s));
    // Each listening process reads the signal in its own time: soon every
    // request lands in the new file, and none in the old one.
    const auto idle = [&] {
        for (const auto& listener : children_of(server.pid()))
            if (!children_of(listener.pid).empty()) return false;
        return true;
    };
    EXPECT_TRUE(wait_until(
        [&] {
            // Counted anew for each batch. If a listening process has not reopened its log yet,
            // the old file grows, the try fails and the next one starts from the higher count.
            const std::size_t old_lines = access_texts(dir.read("dorv.log.1")).size();
            const hostile::LoadResult batch = hostile::run_load(server.port(), {{request, expected}}, 40, 8, 10s);
            return batch.completed == 40 && wait_until(idle, 5s) &&
                   access_texts(dir.read("dorv.log.1")).size() == old_lines;
        },
        10s));
    // The batch that passed put all its 40 lines here. Earlier tries may have added more, so this
    // is a lower bound.
    EXPECT_GE(access_texts(server.log()).size(), 40u);

    // The pids are taken before the stop, because afterwards the process tree can no longer be
    // used to find them.
    const std::vector<hostile::ProcStat> listeners = children_of(server.pid());
    server.stop();
    for (const auto& listener : listeners) {
        EXPECT_TRUE(wait_until([&] { return !hostile::proc_stat(listener.pid).has_value(); }, 3s))
            << "listening process " << listener.pid << " is still there";
    }
}

TEST_F(Listen, ConnectionsOfAKilledListeningProcessStillCountUntilTheyEnd) {
    ASSERT_TRUE(server.start(site("ListenProcesses 2\nMaxConnections 3\nMaxConnectionsPerClient 0\n")));
    ASSERT_TRUE(wait_until([&] { return children_of(server.pid()).size() == 2; }, 5s));
    // Looks two levels down, so it finds only connections whose listening process is still alive.
    const auto connections = [&] {
        std::vector<pid_t> all;
        for (const auto& listener : children_of(server.pid()))
            for (const auto& c : children_of(listener.pid)) all.push_back(c.pid);
        return all;
    };
    std::vector<Fd> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(connect_loopback(server.port()));
        ASSERT_TRUE(send_all(held.back(), kPartialRequest));
    }
    ASSERT_TRUE(wait_until([&] { return connections().size() == 3; }, 5s));
    // Kept before the kill: once their parents are gone, these processes can no longer be reached
    // through a listening process.
    const std::vector<pid_t> orphans = connections();
    for (const auto& listener : children_of(server.pid())) ::kill(listener.pid, SIGKILL);
    ASSERT_TRUE(server.wait_for_log("ended unexpectedly; starting another"));
    // The orphans pass to the first process; two new listening processes
    // start beside them.
    const auto listeners = [&] {
        size_t n = 0;
        // After the kill the orphans and the new listening processes are both children of the
        // first process, so only pids that are not orphans are counted.
        for (const auto& p : children_of(server.pid()))
            n += std::find(orphans.begin(), orphans.end(), p.pid) == orphans.end();
        return n;
    };
    ASSERT_TRUE(wait_until([&] { return listeners() == 2; }, 5s));

    // The three still count: the cap is full.
    EXPECT_EQ(fetch(server.port(), "GET /a.txt HTTP/1.0\r\n\r\n"), shed_reply());
    // Closing the clients' ends lets the waiting orphans finish.
    held.clear();
    // All three pids must have left the process table before new connections are made, or their
    // places could still be taken.
    ASSERT_TRUE(wait_until(
        [&] {
            return std::none_of(orphans.begin(), orphans.end(),
                                [](pid_t p) { return hostile::proc_stat(p).has_value(); });
        },
        10s));
    // Their places are free again.
    for (int i = 0; i < 3; ++i) {
        held.push_back(connect_loopback(server.port()));
        ASSERT_TRUE(send_all(held.back(), kPartialRequest));
    }
    ASSERT_TRUE(wait_until([&] { return connections().size() == 3; }, 5s)) << connections().size();
    // Three new connections fit and the fourth gets the 503, so the count is exact: no place of an
    // orphan was lost and none was given back twice.
    EXPECT_EQ(fetch(server.port(), "GET /a.txt HTTP/1.0\r\n\r\n"), shed_reply());
}

}  // namespace
}  // namespace dorv::e2e
