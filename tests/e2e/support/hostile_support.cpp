/*
 * Support for tests that push a real server hard: it reads process state from /proc, lays out a
 * site with forbidden content, runs the server under another user or tight limits, and loads it
 * with many connections at once. LimitedServer::start() fills in the configuration, forks and
 * waits for readiness, and stop() ends and reaps the process; both work through pid_, which is
 * positive only while there is a child to reap. run_load() drives its sockets from one thread with
 * poll() and checks replies byte for byte, so expected replies must come without their Date line.
 */
#include "hostile_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace dorv::e2e::hostile {

namespace {

using Clock = std::chrono::steady_clock;

constexpr milliseconds kPollStep{20};
constexpr size_t kReadChunk = 65536;

}  // namespace

// ---------------------------------------------------------------------------
// Processes

std::optional<ProcStat> proc_stat(pid_t pid) {
    // Gives nullopt when the process is already gone, which callers must expect, since a process
    // can end between being listed and being read. For "7 (a b) S 1 ..." the text after the last
    // ')' starts with field 3, the state, followed by the parent's pid.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    // The command name is in parentheses and may hold blanks: read after the last ')'.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(line.substr(close + 1));
    ProcStat st;
    st.pid = pid;
    std::string field;
    rest >> st.state >> st.ppid;
    // Fields 5..13, then utime (14) and stime (15).
    for (int i = 5; i <= 13; ++i) rest >> field;
    long utime = 0, stime = 0;
    rest >> utime >> stime;
    st.cpu_ticks = utime + stime;
    return st;
}

// Takes one pass over /proc, not an atomic snapshot: a process that ends during the pass is left
// out. A child that has ended but is not yet reaped still has a stat file, so it counts.
std::vector<ProcStat> children_of(pid_t parent) {
    std::vector<ProcStat> out;
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return out;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        // Skips entries that are not processes: a name such as "meminfo" parses as 0, and the end
        // check refuses a number with trailing characters.
        if (pid <= 0 || *end != '\0') continue;
        auto st = proc_stat(static_cast<pid_t>(pid));
        if (st && st->ppid == parent) out.push_back(*st);
    }
    ::closedir(d);
    return out;
}

// Waits until at most `count` children are left, not until that many appear. On a timeout it
// returns the list as last seen, so the caller has to check its size. It looks at least once, even
// with a timeout of zero.
std::vector<ProcStat> wait_for_children(pid_t parent, size_t count, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        auto kids = children_of(parent);
        if (kids.size() <= count || Clock::now() >= deadline) return kids;
        std::this_thread::sleep_for(kPollStep);
    }
}

long status_kib(pid_t pid, std::string_view field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // The colon makes the whole name match, so "Vm" does not pick up "VmRSS:". From "VmRSS:  1234
    // kB" strtol skips the blanks and stops at the unit, giving 1234. A missing process or field
    // gives -1.
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
    }
    return -1;
}

// An unreadable directory gives 0, the same as a process with nothing open. If `pid` is the
// calling process, the descriptor that opendir itself uses is counted too.
std::size_t open_descriptors(pid_t pid) {
    std::size_t n = 0;
    const std::string path = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = ::opendir(path.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

int lowest_free_descriptor(pid_t pid) {
    std::vector<int> open;
    const std::string path = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = ::opendir(path.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') open.push_back(std::atoi(e->d_name));
        ::closedir(d);
    }
    std::sort(open.begin(), open.end());
    // Walks the sorted numbers until the first gap: with 0, 1, 2 and 4 open, `free` reaches 3 and
    // the loop stops at 4. Sorting is needed because readdir promises no order.
    int free = 0;
    for (const int fd : open) {
        if (fd != free) break;
        ++free;
    }
    return free;
}

// Divide ProcStat::cpu_ticks by this to get seconds.
long ticks_per_second() { return ::sysconf(_SC_CLK_TCK); }

// ---------------------------------------------------------------------------
// The site

std::string hostile_site(const TempDir& dir, std::string_view extra) {
    // The sentinel goes where no reply may take it from: beside the document root, in a sibling
    // whose path merely begins with the same characters as DIR/www, and in a directory that the
    // configuration denies. Finding it in a reply with leaks_sentinel() therefore shows that a
    // boundary was crossed.
    const std::string secret = std::string(kSentinel) + "\n";
    dir.write("secret.txt", secret);
    dir.write("wwwsecret.txt", secret);
    dir.write("www/a.txt", "alpha\n");
    dir.write("www/private/secret.txt", secret);
    dir.mkdir("www/dir");
    ::chmod(dir.path().c_str(), 0755);
    // ${DIR} stays a placeholder here and is replaced when a server is started with this text.
    return site_config(std::string("BeginDirectory ${DIR}/www/private\nDeny all\nEndDirectory\n") + std::string(extra));
}

std::string as_sent_by_a_browser(std::string_view href) {
    std::string out;
    // The unsigned type matters: as a signed char, bytes from 0x80 up would be negative and pass
    // the test for blanks and controls. "a b" becomes "a%20b", while an existing '%' and bytes
    // above 0x7F go through unchanged.
    for (unsigned char c : href) {
        if (c <= 0x20 || c == 0x7F) {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool leaks_sentinel(std::string_view bytes) { return bytes.find(kSentinel) != std::string_view::npos; }

// ---------------------------------------------------------------------------
// A server under resource limits

::testing::AssertionResult LimitedServer::start(std::string_view config, const Limits& limits,
                                                const std::vector<std::string>& extra_args) {
    // Ends any earlier server first, so that its pid is not lost and the files below are not
    // shared by two processes.
    stop();
    port_ = free_port();
    dir_.write("dorv.conf", substitute(config, {{"PORT", std::to_string(port_)},
                                                {"PORT2", std::to_string(free_port())},
                                                {"PORT3", std::to_string(free_port())},
                                                {"DIR", dir_.path()},
                                                {"MODULES", DORV_TEST_MODULE_DIR}}));
    // With a log file chosen by the caller, the file is neither created nor cleared here, and
    // readiness is judged by a connection instead of by the log.
    const bool own_log = limits.log_file.empty();
    const std::string log_path = own_log ? dir_ / "dorv.log" : limits.log_file;
    if (own_log) {
        ::unlink(log_path.c_str());
        // Created before the fork so that it can be handed to the other user, who could not create
        // a file in a directory that only its owner may write. It must start empty, because an old
        // " running..." line would make the new server look ready at once.
        Fd log(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!log) return ::testing::AssertionFailure() << "cannot create " << log_path;
        if (limits.uid && ::fchown(log.get(), *limits.uid, limits.gid.value_or(kNogroup)) != 0)
            return ::testing::AssertionFailure() << "cannot hand the log over: " << std::strerror(errno);
    }
    ::chmod(dir_.path().c_str(), 0755);

    // Another user may not reach the build tree (a checkout under a private
    // home, say), so it runs a copy of the binary from the test's directory.
    std::string binary = DORV_BINARY;
    if (limits.uid) {
        binary = dir_ / "dorv";
        std::error_code ec;
        std::filesystem::copy_file(DORV_BINARY, binary, std::filesystem::copy_options::overwrite_existing, ec);
        if (ec || ::chmod(binary.c_str(), 0755) != 0)
            return ::testing::AssertionFailure() << "cannot copy the server binary: " << ec.message();
    }
    std::vector<std::string> argv{binary, "-C", dir_ / "dorv.conf", "-l", log_path, "-v"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    // The pointers refer to the strings in `argv`, which must not change from here until exec.
    // Building them before the fork keeps the child's work down to a few system calls.
    std::vector<char*> c_args;
    for (auto& a : argv) c_args.push_back(a.data());
    c_args.push_back(nullptr);
    const std::string err_path = dir_ / "dorv.stderr";
    // Both descriptors close on exec, but the copies that dup2 makes on 0, 1 and 2 do not, so the
    // server keeps just those. Standard output and standard error end up in the same file.
    Fd err(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    Fd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const std::string cwd = dir_.path();

    const pid_t pid = ::fork();
    if (pid < 0) return ::testing::AssertionFailure() << "fork failed";
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(in.get(), 0);
        ::dup2(err.get(), 1);
        ::dup2(err.get(), 2);
        // Each stage of the child's setup has its own exit status, which shows up in the start-up
        // failure message: 127 for the directory or exec, 126 for the identity, 125 for the
        // process limit and 124 for the descriptor limit.
        if (::chdir(cwd.c_str()) != 0) ::_exit(127);
        if (limits.uid) {
            const gid_t gid = limits.gid.value_or(kNogroup);
            // The order is fixed: once setuid has given up root, the process may no longer change
            // its groups. Clearing the supplementary groups keeps the server from inheriting the
            // test's group rights.
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(*limits.uid) != 0) ::_exit(126);
        }
        if (limits.nproc) {
            // Soft and hard limit are equal, so an unprivileged server cannot raise its own limit
            // again. As the user has already changed by now, a value above the inherited hard
            // limit fails with 125.
            const rlimit r{*limits.nproc, *limits.nproc};
            if (::setrlimit(RLIMIT_NPROC, &r) != 0) ::_exit(125);
        }
        if (limits.nofile) {
            const rlimit r{*limits.nofile, *limits.nofile};
            if (::setrlimit(RLIMIT_NOFILE, &r) != 0) ::_exit(124);
        }
        ::execv(binary.c_str(), c_args.data());
        ::_exit(127);
    }
    pid_ = pid;
    const auto deadline = Clock::now() + kStartTimeout;
    auto ready = [&] {
        if (own_log) return log().find(" running...\n") != std::string::npos;
        return static_cast<bool>(connect_loopback(port_));
    };
    while (!ready()) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child has just been reaped, so its pid may be reused; clearing it keeps stop()
            // from signalling a stranger.
            pid_ = -1;
            return ::testing::AssertionFailure()
                   << "dorv ended during start-up (status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1)
                   << "): " << dir_.read("dorv.stderr") << log();
        }
        if (Clock::now() >= deadline) {
            stop();
            return ::testing::AssertionFailure() << "no \" running...\" line; log: " << log();
        }
        std::this_thread::sleep_for(kPollStep);
    }
    return ::testing::AssertionSuccess();
}

void LimitedServer::stop() {
    // Makes a second call harmless, and matters for more than that: kill() with -1 would signal
    // every process the caller is allowed to signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = Clock::now() + kStopTimeout;
    while (::waitpid(pid_, &status, WNOHANG) != pid_) {
        // SIGKILL cannot be caught, so the blocking waitpid that follows it collects the process
        // instead of leaving a zombie.
        if (Clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(milliseconds{5});
    }
    pid_ = -1;
    // As with DorvServer: a sanitizer report from the listener or any
    // connection process fails the test.
    const std::string err = dir_.read("dorv.stderr");
    if (has_sanitizer_report(err)) ADD_FAILURE() << "the server reported a fault on standard error:\n" << err;
}

// Reads DIR/dorv.log only, not a file given through Limits::log_file.
std::string LimitedServer::log() const { return dir_.read("dorv.log"); }

// ---------------------------------------------------------------------------
// Load

namespace {

// One request in flight. `target` indexes the target list, `sent` and `received` are offsets into
// its request and expected reply, and `mismatch` stays set once a difference is seen. `received`
// does not count the Date line.
struct Connection {
    Fd sock;
    size_t target = 0;
    size_t sent = 0;
    size_t received = 0;
    bool mismatch = false;
    // The response head until it is whole: its Date line is taken out
    // before it is compared.
    std::string head;
    bool head_done = false;
    Clock::time_point start;
};

Fd connect_nonblocking(int port) {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s) return s;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A connect still in progress is normal here. If it fails later, the first send in run_load()
    // reports it.
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) return Fd();
    return s;
}

}  // namespace

// Each of the `total` requests ends up in exactly one of completed, mismatches or errors.
// `targets` must not be empty when `total` is above zero, since requests are dealt out modulo its
// size.
LoadResult run_load(int port, const std::vector<LoadTarget>& targets, size_t total, size_t concurrency,
                    milliseconds deadline) {
    LoadResult result;
    std::vector<Connection> open;
    size_t started = 0;
    const auto end = Clock::now() + deadline;
    std::vector<char> buf(kReadChunk);

    // Compares what arrived with what the target expects from c.received on.
    auto compare = [&](Connection& c, const char* data, size_t got) {
        const LoadTarget& t = targets[c.target];
        // The length test comes first so that memcmp never reads past the end of the expected
        // bytes when a reply is too long.
        if (c.received + got > t.expected.size() || std::memcmp(data, t.expected.data() + c.received, got) != 0)
            c.mismatch = true;
        c.received += got;
    };
    auto take_head = [&](Connection& c, bool closing) {
        if (c.head_done) return;
        // Holds the bytes back until the head is whole, because the Date line can arrive split
        // over several reads. At the close, whatever came is compared as it stands, so a truncated
        // head counts as a mismatch.
        if (!closing && c.head.find("\r\n\r\n") == std::string::npos) return;
        take_date_line(c.head);
        c.head_done = true;
        compare(c, c.head.data(), c.head.size());
        c.head.clear();
    };

    auto finish = [&](Connection& c, bool closed_cleanly) {
        take_head(c, true);
        const LoadTarget& t = targets[c.target];
        if (!closed_cleanly) {
            ++result.errors;
        } else if (c.mismatch || c.received != t.expected.size()) {
            ++result.mismatches;
            if (result.first_mismatch.empty())
                result.first_mismatch = "request " + std::to_string(c.target) + ": received " +
                                        std::to_string(c.received) + " bytes, expected " +
                                        std::to_string(t.expected.size()) + (c.mismatch ? " (bytes differ)" : "");
        } else {
            ++result.completed;
            result.latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - c.start).count());
        }
        // Only the socket is released here. The entry stays in `open` until the end of the round,
        // so that the indexes of `open` and `fds` still agree.
        c.sock.reset();
    };

    while ((started < total || !open.empty()) && Clock::now() < end) {
        while (started < total && open.size() < concurrency) {
            Connection c;
            c.target = started % targets.size();
            // Taken before connecting, so the latency covers connection set-up as well as the
            // reply up to the close.
            c.start = Clock::now();
            c.sock = connect_nonblocking(port);
            ++started;
            if (!c.sock) {
                ++result.errors;
                continue;
            }
            open.push_back(std::move(c));
        }
        std::vector<pollfd> fds;
        for (auto& c : open) {
            // Waits for one direction at a time: a reply is not read until the whole request has
            // gone out.
            const bool sending = c.sent < targets[c.target].request.size();
            fds.push_back({c.sock.get(), static_cast<short>(sending ? POLLOUT : POLLIN), 0});
        }
        // The 100 ms cap lets the loop check the deadline even when no socket stirs. After EINTR
        // the revents are still zero, so the round below does nothing.
        const int n = ::poll(fds.data(), fds.size(), 100);
        if (n < 0 && errno != EINTR) break;
        for (size_t i = 0; i < open.size(); ++i) {
            Connection& c = open[i];
            const short ev = fds[i].revents;
            if (ev == 0) continue;
            const LoadTarget& t = targets[c.target];
            if (c.sent < t.request.size()) {
                const ssize_t w =
                    ::send(c.sock.get(), t.request.data() + c.sent, t.request.size() - c.sent, MSG_NOSIGNAL);
                if (w > 0)
                    c.sent += static_cast<size_t>(w);
                else if (w < 0 && errno != EAGAIN && errno != EINTR)
                    finish(c, false);
                continue;
            }
            const ssize_t r = ::recv(c.sock.get(), buf.data(), buf.size(), 0);
            if (r > 0) {
                const size_t got = static_cast<size_t>(r);
                if (c.head_done) {
                    compare(c, buf.data(), got);
                } else {
                    c.head.append(buf.data(), got);
                    take_head(c, false);
                }
            } else if (r == 0) {
                finish(c, true);
            } else if (errno != EAGAIN && errno != EINTR) {
                finish(c, false);
            }
        }
        std::erase_if(open, [](const Connection& c) { return !c.sock; });
    }
    // At the deadline, connections still open and requests never started count as errors: with
    // total 100, started 90 and 5 open, 15 are added.
    result.errors += open.size() + (total - started);
    return result;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // Nearest-rank method: for 10 values, p = 95 gives ceil(9.5) = 10 and so the tenth value, and
    // p = 50 the fifth. Rank 0 is moved to the first value and a rank beyond the end to the last.
    const size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
    return values[std::min(values.size() - 1, rank == 0 ? 0 : rank - 1)];
}

Trickled trickle_until_closed(const Fd& sock, std::string_view bytes, milliseconds gap, std::chrono::seconds limit) {
    Trickled t;
    const auto start = std::chrono::steady_clock::now();
    const auto elapsed = [&] { return std::chrono::steady_clock::now() - start; };
    for (size_t i = 0; i < bytes.size() && elapsed() < limit; ++i) {
        if (!send_all(sock, bytes.substr(i, 1))) break;
        // The read doubles as the pause between bytes: it lasts for `gap` unless the server closes
        // sooner. As the limit is checked only before each byte, the total can overrun it by about
        // one gap. `closed` stays false when the bytes or the time run out, or when a send fails.
        const RawReply r = read_until_close(sock, gap);
        t.reply += r.bytes;
        if (r.closed) {
            t.closed = true;
            break;
        }
    }
    t.seconds = std::chrono::duration<double>(elapsed()).count();
    return t;
}

}  // namespace dorv::e2e::hostile
