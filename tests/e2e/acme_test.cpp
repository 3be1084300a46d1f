// Certificates obtained by the server itself from an ACME CA (Debian's
// pebble, started here on loopback with its own CA and validation on):
// two hosts get their own, curl trusts them through pebble's root, the
// storage is private and reused after a restart without the CA, the ACME
// client is not root and the keeper keeps three capabilities, a
// challenge's token is answered for its own host only and before the
// host's rules, the keeper outlives reloads and reopens a rotated log,
// reloads start and stop asking and ask for the names they add, and the
// directives' mistakes are refused at their line. Renewal and failures take longer:
// tests/slow/acme_slow_test.cpp.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dorv_harness.h"
#include "listen_support.h"
#include "pebble_support.h"

namespace dorv::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr milliseconds kObtainTimeout{60000};

// The process called `comm` whose parent is `parent`, or -1.
pid_t child_called(pid_t parent, const std::string& comm) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return -1;
    pid_t found = -1;
    while (dirent* e = ::readdir(proc)) {
        const std::string stat = read_file(std::string("/proc/") + e->d_name + "/stat").value_or("");
        const std::size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close + 2, "%*c %d", &ppid) != 1) continue;
        if (ppid == parent && stat.substr(open + 1, close - open - 1) == comm) found = std::atoi(e->d_name);
    }
    ::closedir(proc);
    return found;
}

// The "Name:\tvalue" line of /proc/PID/status.
std::string status_line(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
    }
    return "";
}

// Whether pid has ended (gone, or a zombie) within a few seconds.
bool ended(pid_t pid) {
    return wait_until(
        [&] {
            const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
            const std::size_t close = stat.rfind(')');
            return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
        },
        milliseconds{5000});
}

// Whether one of pid's descriptors is the file at path (not a file renamed
// from there).
bool writes_to(pid_t pid, const std::string& path) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fds.c_str());
    if (dir == nullptr) return false;
    bool found = false;
    while (dirent* e = ::readdir(dir)) {
        char target[4096];
        const ssize_t n = ::readlink((fds + "/" + e->d_name).c_str(), target, sizeof target);
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == path) found = true;
    }
    ::closedir(dir);
    return found;
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class Acme : public ::testing::Test {
protected:
    void SetUp() override {
        http_port = free_port();
        tls_port = free_port();
        for (const char* site : {"a", "b"}) dir.write(std::string(site) + "/name.txt", std::string(site) + "\n");
    }
    // Both hosts ask by ACME unless told otherwise; with neither, the
    // server has no TLS port.
    std::string config(bool a_asks = true, bool b_asks = true) {
        const std::string site = "DocumentRoot ${DIR}/www\nBeginDirectory ${DIR}/www\nAllow all\nEndDirectory\n";
        const std::string tls = a_asks || b_asks ? "ListenTLS " + std::to_string(tls_port) + "\n" : "";
        // a.test sends plain HTTP to HTTPS and b.test refuses every plain
        // request: the challenge is answered before both.
        return "Listen " + std::to_string(http_port) + "\n" + tls + site + "ACMEDirectory " + pebble.directory_url() +
               "\nACMECACertificate " + pebble.https_ca_path() + "\nACMEStorage ${DIR}/acme\nACMEEmail ops@a.test\n"
               "BeginVirtualHost a.test\nDocumentRoot ${DIR}/a\nBeginDirectory ${DIR}/a\nAllow all\nEndDirectory\n" +
               (a_asks ? "TLSCertificate acme\nRedirectToHTTPS on\n" : "") +
               "EndVirtualHost\n"
               "BeginVirtualHost b.test\nDocumentRoot ${DIR}/b\nBeginDirectory ${DIR}/b\nAllow all\nEndDirectory\n"
               "BeginDirectory /\nDeny all\nEndDirectory\n" +
               (b_asks ? "TLSCertificate acme\n" : "") + "EndVirtualHost\n";
    }
    // A reload with `text`, waited for.
    void reload(const std::string& text) {
        const std::size_t before = count_of(server.log(), "Reloaded the configuration");
        write_config(server, text);
        ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
        ASSERT_TRUE(wait_until([&] { return count_of(server.log(), "Reloaded the configuration") > before; },
                               kObtainTimeout))
            << server.log();
    }
    // HTTPS to host, tried until it works (the reload that serves a new
    // certificate follows it by a few seconds).
    ProcessResult https_get_soon(const std::string& host, const std::string& issuer) {
        ProcessResult got;
        for (int i = 0; i < 100; ++i) {
            got = https_get(host, issuer);
            if (got.exit_status == 0) break;
            ::usleep(200 * 1000);
        }
        return got;
    }
    ProcessResult https_get(const std::string& host, const std::string& issuer) {
        return curl({"--cacert", issuer, "--resolve", host + ":" + std::to_string(tls_port) + ":127.0.0.1",
                     "https://" + host + ":" + std::to_string(tls_port) + "/name.txt"});
    }
    std::string folder() const { return dir / ("acme/127.0.0.1_" + std::to_string(pebble.acme_port()) + "-dir"); }

    TempDir dir;
    Pebble pebble{dir};
    DorvServer server{dir};
    int http_port = 0;
    int tls_port = 0;
};

TEST_F(Acme, TwoHostsGetTheirOwnCertificatesFromAnUnprivilegedClient) {
    START_PEBBLE(pebble, http_port);
    ASSERT_TRUE(server.start(config()));
    ASSERT_TRUE(server.wait_for_log("ACME: Obtained a certificate for a.test", kObtainTimeout)) << server.log();
    ASSERT_TRUE(server.wait_for_log("ACME: Obtained a certificate for b.test", kObtainTimeout)) << server.log();
    ASSERT_TRUE(server.wait_for_log("Reloaded the configuration", kObtainTimeout)) << server.log();
    const std::string issuer = pebble.issuer_path();
    ASSERT_FALSE(issuer.empty()) << pebble.why();

    // Each name's own certificate, trusted through pebble's root, chosen
    // by SNI (curl checks the name against the certificate).
    for (const char* host : {"a.test", "b.test"}) {
        const ProcessResult got = https_get_soon(host, issuer);
        EXPECT_EQ(got.exit_status, 0) << host << ": " << got.err;
    }
    EXPECT_EQ(https_get("a.test", issuer).out, "a\n");
    EXPECT_THAT(served_fingerprint(tls_port, "a.test"), Not(served_fingerprint(tls_port, "b.test")));
    // Plain HTTP goes on as configured.
    const Response plain = parse_response(fetch(http_port, make_request("GET", "/name.txt", {{"Host", "b.test"}})));
    EXPECT_EQ(plain.status(), 403);

    // The storage: a 0700 directory of root's, 0600 files.
    EXPECT_EQ(mode_of(dir / "acme"), 0700u);
    EXPECT_EQ(mode_of(folder()), 0700u);
    for (const char* file : {"account-ops@a.test.key", "a.test.key", "a.test.crt", "b.test.key", "b.test.crt"}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(mode_of(folder() + "/" + file), 0600u);
    }

    // The client that reads the CA's answers has no root and no capability.
    const pid_t keeper = child_called(server.pid(), "dorv-keeper");
    ASSERT_GT(keeper, 0);
    const pid_t client = child_called(keeper, "dorv-acme");
    ASSERT_GT(client, 0);
    // Real, effective, saved and file-system ids: none is root's.
    if (::geteuid() == 0) {
        EXPECT_THAT(status_line(client, "Uid"), Not(HasSubstr("\t0")));
    }
    for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"}) {
        EXPECT_EQ(status_line(client, set), "\t0000000000000000") << set;
    }
    EXPECT_EQ(status_line(client, "NoNewPrivs"), "\t1");
    // The keeper stays root's, to own the storage, but keeps only what
    // starts the client as its user: CAP_SETGID, CAP_SETUID, CAP_SETPCAP.
    if (::geteuid() == 0) {
        for (const char* set : {"CapPrm", "CapEff", "CapBnd"}) {
            EXPECT_EQ(status_line(keeper, set), "\t00000000000001c0") << set;
        }
        for (const char* set : {"CapInh", "CapAmb"}) EXPECT_EQ(status_line(keeper, set), "\t0000000000000000") << set;
        EXPECT_EQ(status_line(keeper, "NoNewPrivs"), "\t1");
    }
    server.stop();
    EXPECT_TRUE(ended(client)) << "the ACME client outlived the server";
}

TEST_F(Acme, AStoredCertificateServesAfterARestartWithoutTheCa) {
    START_PEBBLE(pebble, http_port);
    ASSERT_TRUE(server.start(config()));
    ASSERT_TRUE(server.wait_for_log("ACME: Obtained a certificate for b.test", kObtainTimeout)) << server.log();
    const std::string issuer = pebble.issuer_path();
    ASSERT_FALSE(issuer.empty()) << pebble.why();
    server.stop();
    const std::string account = dir.read("acme/127.0.0.1_" + std::to_string(pebble.acme_port()) + "-dir/account-ops@a.test.key");
    const std::string certificate = dir.read("acme/127.0.0.1_" + std::to_string(pebble.acme_port()) + "-dir/a.test.crt");
    ASSERT_FALSE(account.empty());
    pebble.stop();

    ASSERT_TRUE(server.start(config()));
    for (const char* host : {"a.test", "b.test"}) {
        const ProcessResult got = https_get(host, issuer);
        EXPECT_EQ(got.exit_status, 0) << host << ": " << got.err;
    }
    // Nothing was asked for: the stored files are the same.
    EXPECT_EQ(dir.read(folder().substr(dir.path().size() + 1) + "/account-ops@a.test.key"), account);
    EXPECT_EQ(dir.read(folder().substr(dir.path().size() + 1) + "/a.test.crt"), certificate);
    EXPECT_THAT(server.log(), Not(HasSubstr("ACME: Obtained")));
    EXPECT_THAT(server.log(), Not(HasSubstr("ACME: Could not")));
}

TEST_F(Acme, TheKeeperOutlivesReloadsWithKeptConnectionsAndIsStartedAgainWhenItEnds) {
    START_PEBBLE(pebble, http_port);
    // A kept connection's notice to close goes to the first process's
    // children at every reload; the keeper is one of them.
    ASSERT_TRUE(server.start(config() + "KeepAlive on\nACMERetryDelay 1\n"));
    ASSERT_TRUE(server.wait_for_log("ACME: Obtained a certificate for b.test", kObtainTimeout)) << server.log();
    ASSERT_TRUE(server.wait_for_log("Reloaded the configuration", kObtainTimeout)) << server.log();
    const pid_t keeper = child_called(server.pid(), "dorv-keeper");
    ASSERT_GT(keeper, 0) << server.log();
    const std::size_t reloads = count_of(server.log(), "Reloaded the configuration");
    ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
    ASSERT_TRUE(wait_until([&] { return count_of(server.log(), "Reloaded the configuration") > reloads; },
                           kObtainTimeout))
        << server.log();
    EXPECT_EQ(child_called(server.pid(), "dorv-keeper"), keeper) << server.log();
    EXPECT_THAT(server.log(), Not(HasSubstr("The ACME client ended")));

    // A rotated log (renamed, then SIGUSR1) is reopened by the keeper too:
    // what it logs next is in the new file.
    const std::string rotated = server.log_path() + ".1";
    ASSERT_EQ(::rename(server.log_path().c_str(), rotated.c_str()), 0);
    ASSERT_EQ(::kill(server.pid(), SIGUSR1), 0);
    EXPECT_TRUE(wait_until([&] { return writes_to(keeper, server.log_path()); }, milliseconds{10000}))
        << "the keeper still writes to the rotated log";
    const pid_t client = child_called(keeper, "dorv-acme");
    ASSERT_GT(client, 0);
    ASSERT_EQ(::kill(client, SIGKILL), 0);
    EXPECT_TRUE(server.wait_for_log("ACME: The ACME client ended; starting it again in 60 s")) << server.log();

    // A keeper that ends is started again, and its client with it.
    ASSERT_EQ(::kill(keeper, SIGKILL), 0);
    ASSERT_TRUE(server.wait_for_log("ACME: The keeper of the certificates ended; starting it again in 1 s"))
        << server.log();
    pid_t again = -1;
    ASSERT_TRUE(wait_until(
        [&] {
            again = child_called(server.pid(), "dorv-keeper");
            return again > 0 && again != keeper && child_called(again, "dorv-acme") > 0;
        },
        milliseconds{10000}))
        << server.log();
    server.stop();
    EXPECT_TRUE(ended(again)) << "the keeper outlived the server";
}

constexpr std::string_view kChallengePath = "/.well-known/acme-challenge/";
// How long the relay waits for each read from pebble or the server.
constexpr milliseconds kRelayWait{10000};
constexpr std::size_t kRelayBytes = 1 << 20;

bool readable(int fd, milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    int n = 0;
    do {
        n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (n < 0 && errno == EINTR);
    return n > 0;
}

// Reads from sock into bytes until they hold `end` (empty: until the peer
// closes); false on a timeout, an error or more than kRelayBytes.
bool read_until(const Fd& sock, std::string& bytes, std::string_view end) {
    char buf[4096];
    while (bytes.size() < kRelayBytes) {
        if (!end.empty() && bytes.find(end) != std::string::npos) return true;
        if (!readable(sock.get(), kRelayWait)) return false;
        const ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n == 0 && end.empty();
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    return false;
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Stands between pebble's validation and the server's plain port: each
// request head pebble sends is first shown to `look`, while pebble waits
// for its answer (so the token it checks is in the server's table), then
// goes on to the server, whose answer goes back to pebble unchanged. One
// connection at a time; stop() (or the destructor) ends it within a
// relay's bounded waits.
class ValidationRelay {
public:
    struct Seen {
        std::string host;  // the Host line's name, in small letters, without a port
        std::string path;
        std::string answer;  // the server's bytes, sent back to pebble
    };
    using Look = std::function<void(const std::string& host, const std::string& path)>;

    ValidationRelay(int server_port, Look look) : server_port_(server_port), look_(std::move(look)) {
        listener_ = listen_loopback(0);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        if (listener_ && ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            port_ = ntohs(a.sin_port);
            thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
        }
    }
    ~ValidationRelay() { stop(); }
    ValidationRelay(const ValidationRelay&) = delete;
    ValidationRelay& operator=(const ValidationRelay&) = delete;

    // 0 when no port could be had.
    int port() const { return port_; }
    void stop() {
        if (!thread_.joinable()) return;
        thread_.request_stop();
        thread_.join();
    }
    std::vector<Seen> seen() const {
        const std::lock_guard<std::mutex> hold(mutex_);
        return seen_;
    }
    // What it saw, one line a request, for a failure's message.
    std::string report() const {
        std::string out = "the relay saw:\n";
        for (const Seen& s : seen()) {
            out += "  " + s.host + " " + s.path + " -> " + s.answer.substr(0, s.answer.find("\r\n")) + "\n";
        }
        return out;
    }

private:
    void run(const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            if (!readable(listener_.get(), milliseconds{100})) continue;
            const Fd pebble(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (pebble) relay(pebble);
        }
    }
    void relay(const Fd& pebble) {
        Seen s;
        std::string head;
        if (!read_until(pebble, head, "\r\n\r\n")) {
            s.path = "(no whole request head: " + head + ")";
            record(std::move(s));
            return;
        }
        const std::size_t space = head.find(' ');
        const std::size_t second = head.find(' ', space + 1);
        if (space != std::string::npos && second != std::string::npos) {
            s.path = head.substr(space + 1, second - space - 1);
        }
        for (const std::string& line : lines_of(head)) {
            if (lower(line.substr(0, 5)) != "host:") continue;
            std::string name = line.substr(5);
            name.erase(0, name.find_first_not_of(" \t"));
            name = name.substr(0, name.find_first_of(":\r \t"));
            s.host = lower(name);
        }
        look_(s.host, s.path);
        const Fd server = connect_loopback(server_port_);
        if (server && send_all(server, head) && read_until(server, s.answer, "")) send_all(pebble, s.answer);
        record(std::move(s));
    }
    void record(Seen s) {
        const std::lock_guard<std::mutex> hold(mutex_);
        seen_.push_back(std::move(s));
    }

    const int server_port_;
    const Look look_;
    Fd listener_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
    std::jthread thread_;
};

// What a host answers for a file it has when the request is not its own
// challenge's: a.test sends plain requests to HTTPS, b.test refuses them.
int usual_status(const std::string& host) { return host == "a.test" ? 301 : 403; }

struct Probe {
    std::string what;
    std::string target;
    std::string request;
    int status;  // 200: the key authorization
    std::string reply = "";
};

// The requests asked of the server's plain port while pebble waits for the
// check of `token` for `host`.
std::vector<Probe> probes_for(const std::string& host, const std::string& token) {
    const std::string other = host == "a.test" ? "b.test" : "a.test";
    const std::string path = std::string(kChallengePath) + token;
    const auto get = [](const std::string& target, const std::string& name) {
        return make_request("GET", target, {{"Host", name}});
    };
    std::string changed = path;
    changed.back() = changed.back() == 'A' ? 'B' : 'A';
    const std::string shorter = path.substr(0, path.size() - 1);
    const std::string elsewhere = "/.well-known/" + token;
    std::string capitals = host;
    for (char& c : capitals) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return {
        {"its own host", path, get(path, host), 200},
        {"its own host in capitals, with a port", path, get(path, capitals + ":80"), 200},
        {"HEAD", path, make_request("HEAD", path, {{"Host", host}}), 200},
        {"the other host", path, get(path, other), usual_status(other)},
        {"a host of no section", path, get(path, "c.test"), 404},
        {"no Host line", path, make_request("GET", path, {}, "HTTP/1.0"), 404},
        {"the token less its last byte", shorter, get(shorter, host), usual_status(host)},
        {"the token and one byte more", path + "A", get(path + "A", host), usual_status(host)},
        {"the token with its last byte changed", changed, get(changed, host), usual_status(host)},
        {"the token in another folder", elsewhere, get(elsewhere, host), usual_status(host)},
    };
}

TEST_F(Acme, AChallengesTokenIsAnsweredForItsOwnHostOnlyAndBeforeItsRules) {
    // The probes of each host's check, asked by the relay's thread and read
    // here once it has ended.
    std::map<std::string, std::vector<Probe>> probed;
    std::map<std::string, std::string> tokens;
    ValidationRelay relay(http_port, [&](const std::string& host, const std::string& path) {
        if ((host != "a.test" && host != "b.test") || probed.count(host) != 0) return;
        if (path.rfind(kChallengePath, 0) != 0) return;
        tokens[host] = path.substr(kChallengePath.size());
        std::vector<Probe> probes = probes_for(host, tokens[host]);
        // Both hosts have a file at every path asked, the challenge's too:
        // b.test's Deny rule refuses what exists (a missing file is 404).
        // The host of no section has none.
        for (const Probe& p : probes) {
            for (const char* root : {"a", "b"}) dir.write(root + p.target, "a file, not the answer\n");
        }
        for (Probe& p : probes) p.reply = fetch(http_port, p.request);
        probed[host] = std::move(probes);
    });
    ASSERT_GT(relay.port(), 0);
    START_PEBBLE(pebble, relay.port());
    ASSERT_TRUE(server.start(config()));
    for (const char* host : {"a.test", "b.test"}) {
        ASSERT_TRUE(server.wait_for_log(std::string("ACME: Obtained a certificate for ") + host, kObtainTimeout))
            << relay.report() << server.log();
    }
    relay.stop();
    const std::vector<ValidationRelay::Seen> seen = relay.seen();

    for (const char* host : {"a.test", "b.test"}) {
        SCOPED_TRACE(host);
        ASSERT_EQ(probed.count(host), 1u) << relay.report();
        const std::string& token = tokens[host];
        ASSERT_FALSE(token.empty()) << relay.report();
        const Response own = parse_response(probed[host].front().reply);
        ASSERT_EQ(own.status(), 200) << own.head;
        // The key authorization: the token, a dot, and the account key's
        // thumbprint (SHA-256, 43 bytes of base64url).
        const std::string& authorization = own.body;
        ASSERT_EQ(authorization.rfind(token + ".", 0), 0u) << authorization;
        const std::string thumbprint = authorization.substr(token.size() + 1);
        EXPECT_EQ(thumbprint.size(), 43u) << authorization;
        EXPECT_EQ(thumbprint.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos)
            << authorization;
        for (const Probe& p : probed[host]) {
            SCOPED_TRACE(p.what);
            const Response r = parse_response(p.reply);
            EXPECT_EQ(r.status(), p.status) << p.request << r.head;
            if (p.status == 200) {
                EXPECT_EQ(r.body, p.request.rfind("HEAD", 0) == 0 ? "" : authorization);
                EXPECT_EQ(r.header("Content-Length"), std::to_string(authorization.size()));
                const std::string type = r.header("Content-Type").value_or("(none)");
                EXPECT_TRUE(type == "application/octet-stream" || type.rfind("text/plain", 0) == 0) << type;
            } else {
                EXPECT_THAT(p.reply, Not(HasSubstr(thumbprint)));
            }
        }
        // Pebble's own check had the same answer through the relay.
        bool relayed = false;
        for (const ValidationRelay::Seen& s : seen) {
            if (s.host != host || s.path != std::string(kChallengePath) + token) continue;
            relayed = true;
            const Response answer = parse_response(s.answer);
            EXPECT_EQ(answer.status(), 200) << answer.head;
            EXPECT_EQ(answer.body, authorization);
        }
        EXPECT_TRUE(relayed) << relay.report();
    }
}

TEST_F(Acme, ReloadsStartAskingStopAskingAndAskForNamesTheyAdd) {
    START_PEBBLE(pebble, http_port);
    // No host asks at the start: no keeper, no table of challenges.
    ASSERT_TRUE(server.start(config(false, false)));
    EXPECT_EQ(child_called(server.pid(), "dorv-keeper"), -1);

    // A reload that asks for a.test.
    reload(config(true, false));
    ASSERT_TRUE(server.wait_for_log("ACME: Obtained a certificate for a.test", kObtainTimeout)) << server.log();
    const std::string issuer = pebble.issuer_path();
    ASSERT_FALSE(issuer.empty()) << pebble.why();
    ProcessResult got = https_get_soon("a.test", issuer);
    EXPECT_EQ(got.exit_status, 0) << got.err;
    EXPECT_EQ(got.out, "a\n");
    const pid_t first_keeper = child_called(server.pid(), "dorv-keeper");
    EXPECT_GT(first_keeper, 0);
    const std::string a_certificate = dir.read(folder().substr(dir.path().size() + 1) + "/a.test.crt");

    // One that adds b.test: it is asked for; a.test's certificate is kept.
    reload(config(true, true));
    ASSERT_TRUE(server.wait_for_log("ACME: Obtained a certificate for b.test", kObtainTimeout)) << server.log();
    got = https_get_soon("b.test", issuer);
    EXPECT_EQ(got.exit_status, 0) << got.err;
    EXPECT_EQ(https_get("a.test", issuer).exit_status, 0);
    EXPECT_EQ(count_of(server.log(), "ACME: Obtained a certificate for a.test"), 1u) << server.log();
    EXPECT_EQ(dir.read(folder().substr(dir.path().size() + 1) + "/a.test.crt"), a_certificate);
    EXPECT_THAT(server.log(), HasSubstr("ACME: The reloaded configuration changes what is asked for"));

    // A reload that changes nothing ACME works from leaves the keeper be.
    const pid_t keeper = child_called(server.pid(), "dorv-keeper");
    ASSERT_GT(keeper, 0);
    EXPECT_TRUE(ended(first_keeper)) << "the keeper of the first settings is still running";
    reload(config(true, true));
    EXPECT_EQ(child_called(server.pid(), "dorv-keeper"), keeper);

    // One where no host asks: the keeper and its client end.
    const pid_t client = child_called(keeper, "dorv-acme");
    ASSERT_GT(client, 0);
    reload(config(false, false));
    ASSERT_TRUE(server.wait_for_log("ACME: No host asks for a certificate by ACME any more")) << server.log();
    EXPECT_TRUE(ended(keeper)) << "the keeper outlived the last host that asked";
    EXPECT_TRUE(ended(client)) << "the client outlived its keeper";
    EXPECT_EQ(child_called(server.pid(), "dorv-keeper"), -1);
    const Response plain = parse_response(fetch(http_port, make_request("GET", "/name.txt", {{"Host", "a.test"}})));
    EXPECT_EQ(plain.status(), 200);
}

TEST(AcmeConfig, MistakesAreRefusedAtTheirLine) {
    TempDir dir;
    const std::string conf = dir / "dorv.conf";
    dir.write("ca.pem", "not a certificate\n");
    struct Case {
        std::string config;
        std::string reason;
    };
    const std::string vhost = "BeginVirtualHost a.test\nTLSCertificate acme\nEndVirtualHost\n";
    const Case cases[] = {
        {"Listen 1\nTLSCertificate acme\n", "TLSCertificate acme at line 2 has no virtual host to ask a certificate for"},
        {"Listen 1\nBeginVirtualHost a.test\nTLSCertificate acme\nTLSCertificateKey " + conf + "\nEndVirtualHost\n",
         "TLSCertificateKey does not go with TLSCertificate acme at line 4"},
        {"Listen 1\nBeginVirtualHost localhost\nTLSCertificate acme\nEndVirtualHost\n",
         "A certificate for localhost cannot be asked for by ACME (line 3)"},
        {"Listen 1\nBeginVirtualHost 10.0.0.1\nTLSCertificate acme\nEndVirtualHost\n",
         "A certificate for 10.0.0.1 cannot be asked for by ACME (line 3)"},
        {"Listen 1\nACMEDirectory http://ca.test/dir\n" + vhost, "The ACME directory must be an https URL at line 2"},
        {"Listen 1\nACMEEmail nobody\n" + vhost, "Not an e-mail address at line 2"},
        {"Listen 1\nACMEStorage relative/dir\n" + vhost, "The ACME storage must be an absolute path below / at line 2"},
        {"Listen 1\nACMERetryDelay 0\n" + vhost, "The retry delay must be 1 to 86400 seconds at line 2"},
        {"Listen 1\nACMECACertificate " + dir / "ca.pem\n" + vhost, "No certificate in " + dir / "ca.pem at line 2"},
        {"Listen 1\nBeginVirtualHost a.test\nACMEEmail ops@a.test\nEndVirtualHost\n",
         "Not allowed in a virtual host section at line 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        dir.write("dorv.conf", c.config);
        const ProcessResult check = run_dorv({"-t", "-C", conf});
        EXPECT_EQ(check.exit_status, 1);
        EXPECT_THAT(check.err, HasSubstr(c.reason));
    }
    // A host waiting for its first certificate passes the check, ListenTLS
    // with no other certificate too.
    dir.write("dorv.conf", "Listen 1\nListenTLS 2\nACMEStorage " + dir / "acme\n" + vhost);
    const ProcessResult check = run_dorv({"-t", "-C", conf});
    EXPECT_EQ(check.exit_status, 0) << check.err;
}

}  // namespace
}  // namespace dorv::e2e
