// A server started as root, with a User for every host: no connection
// process reads, parses or hooks a byte of a request while it is root or
// holds a capability. Two sites, each tree readable by its own user only:
// who served a request shows in what it could read. Needs root and the
// accounts daemon and nobody; skipped otherwise.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "dorv_expect.h"
#include "dorv_harness.h"
#include "tls_support.h"

namespace dorv::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Account {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

std::optional<Account> account(const char* name) {
    const passwd* pw = ::getpwnam(name);
    if (pw == nullptr || pw->pw_uid == 0 || pw->pw_gid == 0) return std::nullopt;
    return Account{pw->pw_name, pw->pw_uid, pw->pw_gid};
}

// The parser's longest wait for a first byte, which the first look keeps.
constexpr int DORV_READ_WAIT_MS = 5000;

std::string module(const std::string& name) { return std::string(DORV_BUILD_DIR) + "/modules/" + name + ".so"; }

class Privilege : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the server must have privileges to give up";
        auto daemon = account("daemon");
        auto nobody = account("nobody");
        if (!daemon || !nobody || daemon->uid == nobody->uid || daemon->gid == nobody->gid)
            GTEST_SKIP() << "needs the accounts daemon and nobody, with groups of their own";
        a_ = *daemon;
        b_ = *nobody;
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
        site("a", a_, "site a\n");
        site("b", b_, "site b\n");
        dir_.write("main/www/own.txt", "main site\n");
    }

    // DIR/NAME/www/own.txt, readable by `who` alone.
    void site(const std::string& name, const Account& who, const std::string& body) {
        dir_.write(name + "/www/own.txt", body);
        for (const std::string& rel : {name, name + "/www", name + "/www/own.txt"}) {
            ASSERT_EQ(::chown((dir_ / rel).c_str(), who.uid, who.gid), 0) << rel;
            ASSERT_EQ(::chmod((dir_ / rel).c_str(), rel.ends_with(".txt") ? 0600 : 0700), 0) << rel;
        }
    }

    // a.test as daemon, b.test as nobody, every other name as nobody from
    // the main site; `modules` are loaded, in order, around mod_user.
    std::string config(const std::string& before = "", const std::string& after = "") const {
        return "Listen ${PORT}\n"
               "BeginDirectory ${DIR}\nAllow all\nEndDirectory\n"
               "LoadModule " +
               before + " " + module("mod_user") + " " + after +
               "\n"
               "User " +
               b_.name +
               "\nDocumentRoot ${DIR}/main/www\n"
               "BeginVirtualHost a.test\nDocumentRoot ${DIR}/a/www\nUser " +
               a_.name +
               "\nEndVirtualHost\n"
               "BeginVirtualHost b.test\nDocumentRoot ${DIR}/b/www\nUser " +
               b_.name + "\nEndVirtualHost\n";
    }

    Response ask(const std::string& host, const std::string& target = "/own.txt") {
        return parse_response(fetch(server_.port(), make_request("GET", target, {{"Host", host}})));
    }

    // The ids and the capability sets that mod_req_status logged.
    static std::vector<std::string> status_lines(const std::string& log) {
        std::vector<std::string> found;
        for (const std::string& line : lines_of(log))
            if (line.starts_with("Status......")) found.push_back(line);
        return found;
    }

    TempDir dir_;
    DorvServer server_{dir_};
    Account a_, b_;
};

TEST_F(Privilege, HooksBeforeAndAfterModUserSeeOnlyTheHostsUserAndNoCapability) {
    const std::string status = "${MODULES}/mod_req_status.so";
    ASSERT_TRUE(server_.start(config(status, status)));
    struct Case {
        const char* host;
        const Account* user;
        const char* body;
    };
    const Case cases[] = {{"a.test", &a_, "site a\n"}, {"b.test", &b_, "site b\n"}, {"other.test", &b_, "main site\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        const std::size_t before = status_lines(server_.log()).size();
        const Response r = ask(c.host);
        EXPECT_EQ(r.status(), 200) << r.status_line;
        EXPECT_EQ(r.body, c.body);
        ASSERT_TRUE(server_.wait_connections_done());
        const std::vector<std::string> lines = status_lines(server_.log());
        ASSERT_EQ(lines.size(), before + 2) << server_.log();
        const std::string uid = std::to_string(c.user->uid), gid = std::to_string(c.user->gid);
        const std::string ids = "Uid: " + uid + " " + uid + " " + uid + " " + uid + " Gid: " + gid + " " + gid + " " +
                                gid + " " + gid + " ";
        const std::string none = "0000000000000000";
        for (std::size_t i = before; i < lines.size(); ++i) {
            EXPECT_THAT(lines[i], HasSubstr(ids));
            for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"})
                EXPECT_THAT(lines[i], HasSubstr(std::string(set) + ": " + none)) << set;
            EXPECT_THAT(lines[i], HasSubstr("NoNewPrivs: 1"));
        }
    }
}

// A server bounded without CAP_SETPCAP (as a service manager may start it)
// cannot lower the bounding set: the user is taken all the same, with every
// other set empty.
TEST_F(Privilege, WithoutCapSetpcapTheUserIsTakenAndOnlyTheBoundingSetStays) {
    server_.drop_capability(CAP_SETPCAP);
    const std::string status = "${MODULES}/mod_req_status.so";
    ASSERT_TRUE(server_.start(config(status)));
    const Response r = ask("a.test");
    EXPECT_EQ(r.body, "site a\n");
    ASSERT_TRUE(server_.wait_connections_done());
    const std::vector<std::string> lines = status_lines(server_.log());
    ASSERT_EQ(lines.size(), 1u) << server_.log();
    const std::string uid = std::to_string(a_.uid);
    EXPECT_THAT(lines[0], HasSubstr("Uid: " + uid + " " + uid + " " + uid + " " + uid + " "));
    for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"})
        EXPECT_THAT(lines[0], HasSubstr(std::string(set) + ": 0000000000000000")) << set;
    EXPECT_THAT(lines[0], Not(HasSubstr("CapBnd: 0000000000000000")));
    EXPECT_THAT(lines[0], HasSubstr("NoNewPrivs: 1"));
}

// The test build records who the process is at every read from a client;
// only a peek (the first look at the head, and at a PROXY header) and a
// discard (of that header, which copies nothing) may happen as root.
TEST_F(Privilege, NoByteIsReadFromAClientAsRootOrWithACapability) {
    const std::string audit = dir_ / "reads.audit";
    ASSERT_EQ(::setenv("DORV_READ_AUDIT", audit.c_str(), 1), 0);
    server_.use_binary(DORV_READ_AUDIT_BINARY);
    // ${PORT2} comes from a trusted balancer, whose PROXY header is taken
    // first, still as root.
    const bool started =
        server_.start(config() + "Listen ${PORT2}\nProxyProtocol ${PORT2}\nTrustedProxy 127.0.0.1\n");
    ::unsetenv("DORV_READ_AUDIT");
    ASSERT_TRUE(started);
    EXPECT_EQ(ask("a.test").body, "site a\n");
    EXPECT_EQ(ask("b.test").body, "site b\n");
    EXPECT_EQ(ask("nowhere.test").body, "main site\n");
    // A body to drain, a bad request, a request in pieces, a closed client.
    EXPECT_EQ(parse_response(fetch(server_.port(), "POST /own.txt HTTP/1.1\r\nHost: a.test\r\nContent-Length: 5\r\n\r\n"
                                                   "hello"))
                  .status(),
              405);
    EXPECT_EQ(parse_response(fetch(server_.port(), "GET  /own.txt HTTP/1.1\r\n\r\n")).status(), 400);
    {
        Fd sock = connect_loopback(server_.port());
        ASSERT_TRUE(sock);
        for (const char* piece : {"GET /own.txt HTTP/1.1\r\n", "Host: b.t", "est\r\n", "\r\n"}) {
            ASSERT_TRUE(send_all(sock, piece));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(parse_response(read_until_close(sock).bytes).body, "site b\n");
    }
    {
        Fd sock = connect_loopback(server_.port());
        ASSERT_TRUE(sock);
        ASSERT_TRUE(send_all(sock, "GET /own.txt HTTP/1.1\r\nHost: a.test\r\n"));
        shutdown_write(sock);
        EXPECT_EQ(parse_response(read_until_close(sock).bytes).status(), 400);
    }
    EXPECT_EQ(parse_response(fetch(server_.port(1), "PROXY TCP4 192.0.2.7 127.0.0.1 4242 80\r\n"
                                                    "GET /own.txt HTTP/1.1\r\nHost: b.test\r\n\r\n"))
                  .body,
              "site b\n");
    ASSERT_TRUE(server_.wait_connections_done());

    const std::string record = read_file(audit).value_or("");
    static const std::regex line(R"((peek|read|discard) pid \d+ uid (\d+) euid (\d+) suid (\d+) )"
                                 R"(cap_eff ([0-9a-f]{16}) cap_prm ([0-9a-f]{16}))");
    std::size_t reads = 0;
    for (const std::string& l : lines_of(record)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        // As root, bytes are only looked at (the first look) or dropped
        // in the kernel without being copied (the PROXY header once looked
        // at); every read that hands bytes to the process is the user's.
        if (m[1] != "read") continue;
        ++reads;
        EXPECT_NE(m[2], "0") << l;
        EXPECT_NE(m[3], "0") << l;
        EXPECT_NE(m[4], "0") << l;
        EXPECT_EQ(m[5], "0000000000000000") << l;
        EXPECT_EQ(m[6], "0000000000000000") << l;
    }
    EXPECT_GE(reads, 8u) << record;  // at least one read for each request
}

// Over TLS the first look reads the ClientHello's server name as root, and
// the handshake, which parses everything else of it, runs as the host's
// user; the keys, readable by root alone, were read at start.
TEST_F(Privilege, OverTlsTheHandshakeRunsAsTheHostsUser) {
    TestCa ca(dir_);
    if (!ca.ok()) GTEST_SKIP() << ca.why();
    ASSERT_TRUE(ca.leaf("a.test")) << ca.why();
    ASSERT_TRUE(ca.leaf("b.test")) << ca.why();
    ASSERT_TRUE(ca.leaf("main.test")) << ca.why();
    std::string conf = config();
    conf += "ListenTLS ${PORT2}\n" + ca.lines("main.test");
    for (const char* host : {"a.test", "b.test"}) {
        const std::string section = std::string("BeginVirtualHost ") + host + "\n";
        conf.insert(conf.find(section) + section.size(), ca.lines(host));
    }
    const std::string audit = dir_ / "reads.audit";
    ASSERT_EQ(::setenv("DORV_READ_AUDIT", audit.c_str(), 1), 0);
    server_.use_binary(DORV_READ_AUDIT_BINARY);
    const bool started = server_.start(conf);
    ::unsetenv("DORV_READ_AUDIT");
    ASSERT_TRUE(started);
    const auto over_tls = [&](const std::string& sni, const std::string& host) {
        TlsOptions options;
        options.sni = sni;
        const TlsReply reply = tls_round_trip(server_.port(1), ca, make_request("GET", "/own.txt", {{"Host", host}}, "HTTP/1.0"),
                                              options);
        EXPECT_TRUE(reply.handshake) << reply.error;
        return parse_response(reply.bytes);
    };
    EXPECT_EQ(over_tls("a.test", "a.test").body, "site a\n");
    EXPECT_EQ(over_tls("b.test", "b.test").body, "site b\n");
    EXPECT_EQ(over_tls("", "main.test").body, "main site\n");
    EXPECT_EQ(over_tls("a.test", "b.test").status(), 421);
    EXPECT_EQ(parse_response(round_trip(server_.port(1), "GET /own.txt HTTP/1.0\r\n\r\n").bytes).status(), 400);
    ASSERT_TRUE(server_.wait_connections_done());

    const std::string record = read_file(audit).value_or("");
    static const std::regex line(R"((peek|read|discard) pid \d+ uid (\d+) euid (\d+) suid (\d+) .*)");
    std::size_t reads = 0;
    for (const std::string& l : lines_of(record)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        if (m[1] == "peek") continue;
        ++reads;
        EXPECT_NE(m[3], "0") << "read as root: " << l;
    }
    EXPECT_GE(reads, 8u) << record;  // the handshakes and the requests
}

// The host is found twice: once in the first look at the head, as root, and
// once by the parser, as the user the first look chose. However the head is
// written, both find the same host, or the request is refused.
TEST_F(Privilege, AHeadNeverGetsAnotherHostThanItsFirstLookFound) {
    ASSERT_TRUE(server_.start(config("", "${MODULES}/mod_req_rehost.so")));
    struct Case {
        std::string head;
        int status;
        const char* body;
    };
    const std::string get = "GET /own.txt HTTP/1.1\r\n";
    static constexpr char kNulHost[] = "Ho\0st: b.test\r\n\r\n";
    const Case cases[] = {
        {get + "Host: a.test\r\nHost: b.test\r\n\r\n", 400, nullptr},  // two Host lines: no host at all
        {get + "Host: a.test\r\n b.test\r\n\r\n", 200, "site a\n"},    // a folded line is no header
        {get + "Host: a.test\r\n\tHost: b.test\r\n\r\n", 200, "site a\n"},
        {get + "Host : b.test\r\nHost: a.test\r\n\r\n", 200, "site a\n"},  // "Host " is another name
        {get + "HOST:\t b.test\r\n\r\n", 200, "site b\n"},
        {get + "Ho\rst: b.test\r\n\r\n", 200, "site b\n"},  // CR and NUL are dropped from a header line
        {get + std::string(kNulHost, sizeof kNulHost - 1), 200, "site b\n"},
        {get + "Host: a.test\r\nX-Rehost: b.test\r\n\r\n", 200, "site a\n"},  // a hook rewrites Host: too late
        {get + "Host: b.test\n\n", 200, "site b\n"},
        {get + "Host: b.test\r\n\r\nHost: a.test\r\n\r\n", 200, "site b\n"},  // after the head: not read
        {get + "Host: a.test:80\r\n\r\n", 200, "site a\n"},
        {get + "Host: A.Test.\r\n\r\n", 200, "site a\n"},  // names match in any case, without a final dot
        {get + "Host: [a.test]:80\r\n\r\n", 200, "main site\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.head));
        const Response r = parse_response(fetch(server_.port(), c.head));
        EXPECT_EQ(r.status(), c.status) << r.status_line;
        if (c.body != nullptr) {
            EXPECT_EQ(r.body, c.body);
        }
    }
}

// Urgent data stops a look short of the head's end (the urgent byte is not
// part of the stream that the parser reads): the first look cannot name the
// host and takes the main host's user, the parser then finds a.test, and
// the request is refused rather than served by the wrong user.
TEST_F(Privilege, AHostThatTheFirstLookCouldNotForeseeIsRefused) {
    ASSERT_TRUE(server_.start(config()));
    Fd sock = connect_loopback(server_.port());
    ASSERT_TRUE(sock);
    ASSERT_TRUE(send_all(sock, "GET /own.txt HTTP/1.1\r\nHost: a.test\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_EQ(::send(sock.get(), "X", 1, MSG_OOB), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_TRUE(send_all(sock, "\r\n"));
    const Response r = parse_response(read_until_close(sock).bytes);
    EXPECT_EQ(r.status(), 400) << r.status_line;
    ASSERT_TRUE(server_.wait_connections_done());
    EXPECT_THAT(server_.log(), HasSubstr("Server...... The request names another host than its first reading did; "
                                         "refused\n"));
    EXPECT_THAT(server_.log(), Not(HasSubstr("Serving a.test")));
}

TEST_F(Privilege, TheFirstLookIsBoundedLikeTheParser) {
    ASSERT_TRUE(server_.start(config()));
    const std::string get = "GET /own.txt HTTP/1.1\r\n";
    // The Host after 60 KiB of other headers: still within the bound.
    std::string filler;
    for (int i = 0; filler.size() < 60 * 1024; ++i) filler += "X-Filler-" + std::to_string(i) + ": " + std::string(100, 'f') + "\r\n";
    Response r = parse_response(fetch(server_.port(), get + filler + "Host: b.test\r\n\r\n"));
    EXPECT_EQ(r.status(), 200) << r.status_line;
    EXPECT_EQ(r.body, "site b\n");
    // Beyond the bound: the bad-request page, from the main host's user.
    r = parse_response(fetch(server_.port(), get + filler + std::string(5 * 1024, 'x') + "\r\nHost: b.test\r\n\r\n"));
    EXPECT_EQ(r.status(), 400);
    // A head that trickles in, one byte at a time.
    Fd sock = connect_loopback(server_.port());
    ASSERT_TRUE(sock);
    for (const char c : get + "Host: a.test\r\n\r\n") {
        ASSERT_TRUE(send_all(sock, std::string(1, c)));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    r = parse_response(read_until_close(sock).bytes);
    EXPECT_EQ(r.status(), 200) << r.status_line;
    EXPECT_EQ(r.body, "site a\n");
    ASSERT_TRUE(server_.wait_connections_done());
    EXPECT_THAT(server_.log(), HasSubstr("Server...... Serving a.test as " + a_.name + " (uid "));
}

TEST_F(Privilege, AClientThatSendsNothingIsLetGoAfterTheParsersWait) {
    ASSERT_TRUE(server_.start(config()));
    Fd sock = connect_loopback(server_.port());
    ASSERT_TRUE(sock);
    const RawReply reply = read_until_close(sock, std::chrono::milliseconds(3 * DORV_READ_WAIT_MS));
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.bytes, "");
    EXPECT_GE(reply.seconds, 0.9 * DORV_READ_WAIT_MS / 1000.0);
    EXPECT_LT(reply.seconds, 2.0 * DORV_READ_WAIT_MS / 1000.0);
    ASSERT_TRUE(server_.wait_connections_done());
    EXPECT_THAT(server_.log(), HasSubstr("HTTP........ Timeout, disconnecting\n"));
    EXPECT_THAT(server_.log(), Not(HasSubstr("Serving")));  // no user taken, nothing read
}

TEST_F(Privilege, EachHostServedAsRootIsNamedAtStartAndRootServesOffRefusesIt) {
    const std::string hosts = "Listen ${PORT}\nLoadModule " + module("mod_user") +
                              "\n"
                              "BeginVirtualHost a.test\nUser " +
                              a_.name +
                              "\nEndVirtualHost\n"
                              "BeginVirtualHost b.test:8080\nEndVirtualHost\n";
    ASSERT_TRUE(server_.start(hosts, {}, false));
    const std::vector<std::string> forced = forced_texts(server_.log());
    EXPECT_THAT(forced, ::testing::ElementsAre(
                            "Warning: the main host (every request that no virtual host takes) is served as root: no "
                            "User applies to it",
                            "Warning: b.test:8080 is served as root: no User applies to it",
                            std::string(kSignature) + " running..."));
    server_.stop();

    ASSERT_TRUE(server_.start(hosts + "RootServes on\n", {}, false));
    EXPECT_THAT(server_.log(), Not(HasSubstr("Warning")));
    server_.stop();

    // A User outside the sections covers every host.
    ASSERT_TRUE(server_.start(hosts + "User " + b_.name + "\nRootServes off\n", {}, false));
    EXPECT_THAT(server_.log(), Not(HasSubstr("root")));
    server_.stop();

    dir_.write("off.conf", substitute(hosts, {{"PORT", std::to_string(free_port())}}) + "RootServes off\n");
    const ProcessResult refused = run_dorv({"-C", dir_ / "off.conf"});
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_THAT(refused.err, HasSubstr("Refusing to serve b.test:8080 as root: no User applies to it (RootServes off)\n"));
    EXPECT_THAT(refused.err, ::testing::EndsWith("Refusing to serve as root\n"));
}

}  // namespace
}  // namespace dorv::e2e
