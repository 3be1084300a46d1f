#include "dorv_harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

namespace dorv::e2e {

namespace {

using Clock = std::chrono::steady_clock;

constexpr milliseconds kPollStep{10};
constexpr int kPortAttempts = 5;
constexpr size_t kReadChunk = 65536;
constexpr int kExtraPorts = 3;

milliseconds left_until(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? left : milliseconds{0};
}

std::string temp_root() {
    const char* t = std::getenv("TMPDIR");
    return (t && *t) ? t : "/tmp";
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path);
    return 0;
}

void make_parents(const std::string& path) {
    for (size_t pos = 1; (pos = path.find('/', pos)) != std::string::npos; ++pos)
        ::mkdir(path.substr(0, pos).c_str(), 0755);
}

// Argument vector for exec, kept alive by the strings it points into.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    out.reserve(argv.size() + 1);
    for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

// Waits for `pid` until `deadline`; true when it was reaped into `status`.
bool wait_until(pid_t pid, Clock::time_point deadline, int& status) {
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return true;
        if (r < 0 && errno != EINTR) return true;  // not our child any more; nothing left to reap
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds{5});
    }
}

void fill_status(ProcessResult& result, int status) {
    if (WIFEXITED(status))
        result.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
}

size_t count_running_lines(const std::string& log) {
    static constexpr std::string_view kRunning = " running...\n";
    size_t n = 0;
    for (size_t pos = log.find(kRunning); pos != std::string::npos; pos = log.find(kRunning, pos + kRunning.size()))
        ++n;
    return n;
}

}  // namespace

// ---------------------------------------------------------------------------
// Files

TempDir::TempDir() {
    std::string templ = temp_root() + "/dorv-e2e-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
        return;
    }
    path_ = templ;
}

TempDir::~TempDir() {
    if (!path_.empty()) ::nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string TempDir::operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

void TempDir::write(std::string_view rel, std::string_view content) const {
    std::string p = *this / rel;
    make_parents(p);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) ADD_FAILURE() << "cannot write " << p;
}

void TempDir::mkdir(std::string_view rel) const {
    std::string p = *this / rel;
    make_parents(p + "/");
}

void TempDir::make_sized(std::string_view rel, off_t size) const {
    std::string p = *this / rel;
    make_parents(p);
    Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd || ::ftruncate(fd.get(), size) != 0) ADD_FAILURE() << "cannot size " << p << ": " << std::strerror(errno);
}

void TempDir::set_mtime(std::string_view rel, time_t when) const {
    std::string p = *this / rel;
    struct timespec times[2] = {{when, 0}, {when, 0}};
    if (::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        ADD_FAILURE() << "cannot set the time of " << p << ": " << std::strerror(errno);
}

time_t TempDir::mtime(std::string_view rel) const {
    struct stat st {};
    if (::stat((*this / rel).c_str(), &st) != 0) {
        ADD_FAILURE() << "cannot stat " << (*this / rel);
        return 0;
    }
    return st.st_mtime;
}

std::string TempDir::read(std::string_view rel) const { return read_file(*this / rel).value_or(""); }

bool TempDir::exists(std::string_view rel) const {
    struct stat st {};
    return ::lstat((*this / rel).c_str(), &st) == 0;
}

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// ---------------------------------------------------------------------------
// Processes

ProcessResult run_process(const std::string& exe, const std::vector<std::string>& argv, const RunOptions& opts) {
    ProcessResult result;
    int out_pipe[2], err_pipe[2], in_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(in_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return result;
    }
    Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
    Fd err_r(err_pipe[0]), err_w(err_pipe[1]);
    Fd in_r(in_pipe[0]), in_w(in_pipe[1]);
    auto args = c_argv(argv);
    const char* cwd = opts.cwd.empty() ? nullptr : opts.cwd.c_str();

    pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return result;
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(in_r.get(), 0);
        ::dup2(out_w.get(), 1);
        ::dup2(err_w.get(), 2);
        if (cwd && ::chdir(cwd) != 0) ::_exit(127);
        ::execv(exe.c_str(), args.data());
        ::_exit(127);
    }
    out_w.reset();
    err_w.reset();
    in_r.reset();

    // Feed the input first; commands here take little of it.
    if (!opts.input.empty()) {
        ::signal(SIGPIPE, SIG_IGN);
        send_all(in_w, opts.input);  // a pipe, written as a stream
    }
    in_w.reset();

    const auto deadline = Clock::now() + opts.timeout;
    std::array<char, kReadChunk> buf;
    while (out_r || err_r) {
        std::vector<pollfd> fds;
        if (out_r) fds.push_back({out_r.get(), POLLIN, 0});
        if (err_r) fds.push_back({err_r.get(), POLLIN, 0});
        auto left = left_until(deadline);
        if (left.count() == 0) {
            result.timed_out = true;
            break;
        }
        int n = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        for (const auto& p : fds) {
            if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = ::read(p.fd, buf.data(), buf.size());
            bool is_out = out_r && p.fd == out_r.get();
            if (got > 0) {
                (is_out ? result.out : result.err).append(buf.data(), static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                (is_out ? out_r : err_r).reset();
            }
        }
    }
    int status = 0;
    if (result.timed_out || !wait_until(pid, deadline, status)) {
        result.timed_out = true;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    fill_status(result, status);
    return result;
}

ProcessResult run_dorv(const std::vector<std::string>& args, const RunOptions& opts) {
    std::vector<std::string> argv{DORV_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(DORV_BINARY, argv, opts);
}

ProcessResult curl(const std::vector<std::string>& args, const RunOptions& opts) {
    // -q must come first: it keeps ~/.curlrc out.
    std::vector<std::string> argv{"curl",      "-q", "-s",         "-S",
                                  "--noproxy", "*",  "--max-time", std::to_string(kReplyTimeout.count() / 1000)};
    argv.insert(argv.end(), args.begin(), args.end());
    for (const char* candidate : {"/usr/bin/curl", "/bin/curl", "/usr/local/bin/curl"}) {
        if (::access(candidate, X_OK) == 0) return run_process(candidate, argv, opts);
    }
    ADD_FAILURE() << "curl is not installed";
    return {};
}

// ---------------------------------------------------------------------------
// The server

DorvServer::DorvServer(const TempDir& dir) : dir_(dir) {}

DorvServer::~DorvServer() { stop(); }

std::string DorvServer::config_path() const { return dir_ / "dorv.conf"; }
std::string DorvServer::log_path() const { return dir_ / "dorv.log"; }
std::string DorvServer::log() const { return read_file(log_path()).value_or(""); }
std::string DorvServer::stderr_text() const { return dir_.read("dorv.stderr"); }

bool DorvServer::wait_for_log(std::string_view needle, milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (log().find(needle) != std::string::npos) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPollStep);
    }
}

::testing::AssertionResult DorvServer::start(std::string_view config, const std::vector<std::string>& extra_args,
                                             bool verbose) {
    stop();
    std::vector<std::string> args{"-C", config_path(), "-l", log_path()};
    if (verbose) args.push_back("-v");
    args.insert(args.end(), extra_args.begin(), extra_args.end());

    std::string why;
    for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
        switch (try_start(config, args, why)) {
        case Outcome::started: return ::testing::AssertionSuccess();
        case Outcome::failed: return ::testing::AssertionFailure() << why;
        case Outcome::port_taken: break;
        }
    }
    return ::testing::AssertionFailure() << "no free port after " << kPortAttempts << " attempts: " << why;
}

DorvServer::Outcome DorvServer::try_start(std::string_view config, const std::vector<std::string>& args,
                                          std::string& why) {
    ports_.clear();
    for (int i = 0; i < kExtraPorts; ++i) ports_.push_back(free_port());
    std::string text = substitute(config, {{"PORT", std::to_string(ports_[0])},
                                           {"PORT2", std::to_string(ports_[1])},
                                           {"PORT3", std::to_string(ports_[2])},
                                           {"DIR", dir_.path()},
                                           {"MODULES", DORV_TEST_MODULE_DIR}});
    dir_.write("dorv.conf", text);
    if (!keep_log_) ::unlink(log_path().c_str());
    const size_t lines_before = count_running_lines(log());

    std::vector<std::string> argv{binary_};
    argv.insert(argv.end(), args.begin(), args.end());
    auto c_args = c_argv(argv);
    const std::string& binary = binary_;
    std::string out_path = dir_ / "dorv.stdout", err_path = dir_ / "dorv.stderr";
    Fd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    Fd err(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    Fd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const std::string& cwd = dir_.path();
    const std::vector<int>& caps = dropped_caps_;

    pid_t pid = ::fork();
    if (pid < 0) {
        why = "fork failed";
        return Outcome::failed;
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (int cap : caps)
            if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) ::_exit(126);
        ::dup2(in.get(), 0);
        ::dup2(out.get(), 1);
        ::dup2(err.get(), 2);
        if (::chdir(cwd.c_str()) != 0) ::_exit(127);
        ::execv(binary.c_str(), c_args.data());
        ::_exit(127);
    }
    pid_ = pid;

    const auto deadline = Clock::now() + kStartTimeout;
    for (;;) {
        if (count_running_lines(log()) > lines_before) return Outcome::started;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            std::string err_text = stderr_text();
            why = "dorv ended during start-up (status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
                  "), stderr: " + err_text + "log: " + log();
            return err_text.find("Could not initialize the server") != std::string::npos ? Outcome::port_taken
                                                                                         : Outcome::failed;
        }
        if (Clock::now() >= deadline) {
            why = "no \" running...\" line within " + std::to_string(kStartTimeout.count()) + " ms; log: " + log() +
                  " stderr: " + stderr_text();
            stop();
            return Outcome::failed;
        }
        std::this_thread::sleep_for(kPollStep);
    }
}

void DorvServer::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    if (!wait_until(pid_, Clock::now() + kStopTimeout, status)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    // The listening process and every connection process share this
    // stream: a sanitizer report from any of them fails the test.
    std::string err = stderr_text();
    if (has_sanitizer_report(err)) ADD_FAILURE() << "the server reported a fault on standard error:\n" << err;
}

bool has_sanitizer_report(std::string_view text) {
    for (std::string_view mark :
         {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "SUMMARY: UndefinedBehaviorSanitizer"})
        if (text.find(mark) != std::string_view::npos) return true;
    return false;
}

std::string site_config(std::string_view extra) {
    std::string text =
        "Listen ${PORT}\n"
        "DocumentRoot ${DIR}/www\n"
        "BeginDirectory ${DIR}/www\n"
        "Allow all\n"
        "EndDirectory\n";
    text.append(extra);
    return text;
}

std::vector<pid_t> DorvServer::connection_processes() const {
    std::vector<pid_t> children;
    if (pid_ <= 0) return children;
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc) return children;
    while (const dirent* e = ::readdir(proc.get())) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        // /proc/PID/stat: "pid (comm) state ppid ..."; comm may hold blanks.
        auto stat = read_file(std::string("/proc/") + e->d_name + "/stat");
        if (!stat) continue;
        size_t close = stat->rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(stat->c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid_ && state != 'Z')
            children.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    }
    return children;
}

bool DorvServer::wait_connections_done(milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    while (!connection_processes().empty()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPollStep);
    }
    return true;
}

int free_port() {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (!s || ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ADD_FAILURE() << "cannot pick a free port";
        return 0;
    }
    return ntohs(a.sin_port);
}

std::string substitute(std::string_view text, const std::vector<std::pair<std::string, std::string>>& values) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        bool replaced = false;
        if (text.compare(i, 2, "${") == 0) {
            size_t end = text.find('}', i);
            if (end != std::string_view::npos) {
                std::string_view key = text.substr(i + 2, end - i - 2);
                for (const auto& [k, v] : values) {
                    if (key == k) {
                        out += v;
                        i = end + 1;
                        replaced = true;
                        break;
                    }
                }
            }
        }
        if (!replaced) out += text[i++];
    }
    return out;
}

// ---------------------------------------------------------------------------
// Raw sockets

Fd::~Fd() { reset(); }

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

namespace {
sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}
}  // namespace

Fd connect_loopback(int port) {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s) return s;
    sockaddr_in a = loopback(port);
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd{};
    return s;
}

Fd listen_loopback(int port) {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(port);
    if (!s || ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s.get(), 8) != 0) return Fd{};
    return s;
}

bool send_all(const Fd& sock, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(sock.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) n = ::write(sock.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

void shutdown_write(const Fd& sock) { ::shutdown(sock.get(), SHUT_WR); }

std::optional<std::string> take_date_line(std::string& bytes) {
    if (bytes.rfind("HTTP/", 0) != 0) return std::nullopt;
    const size_t end = bytes.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    const size_t at = bytes.find("\r\nDate: ");
    if (at == std::string::npos || at >= end) return std::nullopt;
    const size_t value = at + std::strlen("\r\nDate: ");
    const size_t eol = bytes.find("\r\n", value);
    std::string date = bytes.substr(value, eol - value);
    bytes.erase(at, eol - at);
    return date;
}

namespace {

// Every response carries a Date of the moment it was sent. The line is
// checked here and taken out of the bytes, so that tests compare the rest
// of a response byte for byte.
constexpr time_t kDateSlack = 2;  // seconds between the server's clock reading and ours

void take_date(RawReply& reply) {
    reply.date = take_date_line(reply.bytes);
    if (!reply.date) return;
    struct tm parsed {};
    const char* rest = strptime(reply.date->c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parsed);
    const time_t sent = rest != nullptr && *rest == '\0' ? timegm(&parsed) : -1;
    const time_t now = std::time(nullptr);
    if (sent < 0 || sent > now + kDateSlack || sent < now - kDateSlack - static_cast<time_t>(reply.seconds) - 1)
        ADD_FAILURE() << "the Date of the response is not the time it was sent: " << *reply.date;
}

}  // namespace

RawReply read_until_close(const Fd& sock, milliseconds timeout) {
    RawReply reply;
    const auto start = Clock::now();
    const auto deadline = start + timeout;
    std::array<char, kReadChunk> buf;
    while (sock) {
        auto left = left_until(deadline);
        if (left.count() == 0) break;
        pollfd p{sock.get(), POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        ssize_t got = ::recv(sock.get(), buf.data(), buf.size(), 0);
        if (got > 0) {
            reply.bytes.append(buf.data(), static_cast<size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        reply.closed = true;
        reply.reset = got < 0 && errno == ECONNRESET;
        break;
    }
    reply.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    take_date(reply);
    return reply;
}

RawReply round_trip(int port, std::string_view request, milliseconds timeout, bool half_close) {
    Fd s = connect_loopback(port);
    if (!s) {
        ADD_FAILURE() << "cannot connect to 127.0.0.1:" << port;
        return {};
    }
    if (!request.empty() && !send_all(s, request)) ADD_FAILURE() << "sending the request failed";
    if (half_close) shutdown_write(s);
    return read_until_close(s, timeout);
}

// ---------------------------------------------------------------------------
// Responses

int Response::status() const {
    // "HTTP/1.1 200 OK"
    size_t sp = status_line.find(' ');
    if (sp == std::string::npos) return 0;
    return std::atoi(status_line.c_str() + sp + 1);
}

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (n.size() == name.size() && ::strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
    }
    return std::nullopt;
}

std::vector<std::string> Response::header_names() const {
    std::vector<std::string> names;
    for (const auto& h : headers) names.push_back(h.first);
    return names;
}

Response parse_response(std::string_view raw) {
    Response r;
    size_t end = raw.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        r.head = std::string(raw);
        return r;
    }
    r.complete = true;
    r.head = std::string(raw.substr(0, end + 4));
    r.body = std::string(raw.substr(end + 4));
    std::string_view lines = raw.substr(0, end + 2);
    bool first = true;
    while (!lines.empty()) {
        size_t eol = lines.find("\r\n");
        std::string_view line = lines.substr(0, eol);
        lines.remove_prefix(eol + 2);
        if (first) {
            r.status_line = std::string(line);
            first = false;
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            r.headers.emplace_back(std::string(line), "");
            continue;
        }
        std::string_view value = line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return r;
}

std::string make_request(std::string_view method, std::string_view target,
                         const std::vector<std::pair<std::string, std::string>>& headers, std::string_view version) {
    std::string r;
    r.append(method).append(" ").append(target).append(" ").append(version).append("\r\n");
    for (const auto& [n, v] : headers) r.append(n).append(": ").append(v).append("\r\n");
    r.append("\r\n");
    return r;
}

std::string fetch(int port, std::string_view request) { return round_trip(port, request).bytes; }

std::string local_host(int port) { return "127.0.0.1:" + std::to_string(port); }

Response get(int port, std::string_view target, const std::vector<std::pair<std::string, std::string>>& extra_headers) {
    std::vector<std::pair<std::string, std::string>> headers{{"Host", local_host(port)}};
    headers.insert(headers.end(), extra_headers.begin(), extra_headers.end());
    return parse_response(round_trip(port, make_request("GET", target, headers)).bytes);
}

// ---------------------------------------------------------------------------
// Log

std::vector<std::string> forced_texts(std::string_view log) {
    std::vector<std::string> out;
    while (!log.empty()) {
        size_t eol = log.find('\n');
        std::string_view line = log.substr(0, eol);
        log.remove_prefix(eol == std::string_view::npos ? log.size() : eol + 1);
        // "[date] text": the date holds no ']'
        if (line.empty() || line.front() != '[') continue;
        size_t close = line.find("] ");
        if (close != std::string_view::npos) out.emplace_back(line.substr(close + 2));
    }
    return out;
}

std::vector<std::string> access_texts(std::string_view log) {
    std::vector<std::string> out;
    for (auto& t : forced_texts(log)) {
        if (t.rfind(" - [", 0) == 0) out.push_back(std::move(t));
    }
    return out;
}

std::string access_request_part(std::string_view access_text) {
    size_t close = access_text.find("] ");
    return close == std::string_view::npos ? std::string{} : std::string(access_text.substr(close + 2));
}

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const size_t eol = text.find('\n');
        lines.emplace_back(text.substr(0, eol));
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    }
    return lines;
}

bool is_log_line(std::string_view line) {
    static const std::regex stamp(R"(\[[A-Z][a-z]{2} [A-Z][a-z]{2} \d{2} \d{2}:\d{2}:\d{2} \S+ \d{4}\] )");
    constexpr size_t kNameWidth = 12;
    const bool controls = std::any_of(line.begin(), line.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7F;
    });
    if (controls) return false;
    if (!line.empty() && line.front() == '[') {
        std::match_results<std::string_view::const_iterator> m;
        return std::regex_search(line.begin(), line.end(), m, stamp, std::regex_constants::match_continuous);
    }
    if (line.size() <= kNameWidth || line[kNameWidth] != ' ') return false;
    const std::string_view name = line.substr(0, kNameWidth);
    return name.find_first_of(" \t") == std::string_view::npos;
}

// ---------------------------------------------------------------------------
// Machine

std::string machine_hostname() {
    std::array<char, 1025> name{};
    if (::gethostname(name.data(), name.size() - 1) != 0) return {};
    return name.data();
}

bool has_capability(int cap) {
    auto status = read_file("/proc/self/status");
    if (!status) return false;
    size_t pos = status->find("\nCapEff:");
    if (pos == std::string::npos) return false;
    unsigned long long effective = std::strtoull(status->c_str() + pos + 8, nullptr, 16);
    return cap >= 0 && cap < 64 && ((effective >> cap) & 1ULL) != 0;
}

}  // namespace dorv::e2e
