// End-to-end harness: runs the real dorv binary and talks to it on loopback.
//
// Typical use:
//
//   dorv::e2e::TempDir dir;
//   dir.write("www/a.txt", "hello");
//   dorv::e2e::DorvServer server(dir);
//   ASSERT_TRUE(server.start("Listen ${PORT}\n"
//                            "DocumentRoot ${DIR}/www\n"
//                            "BeginDirectory ${DIR}/www\nAllow all\nEndDirectory\n"));
//   auto reply = dorv::e2e::round_trip(server.port(), "GET /a.txt HTTP/1.0\r\n\r\n");
//   auto response = dorv::e2e::parse_response(reply.bytes);
//
// Every wait is bounded; every process, descriptor and directory is owned by
// an object that releases it. Nothing here talks to any address but
// 127.0.0.1.
#ifndef DORV_E2E_HARNESS_H
#define DORV_E2E_HARNESS_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dorv::e2e {

using std::chrono::milliseconds;

// How long the server may take to write its " running..." line.
inline constexpr milliseconds kStartTimeout{10000};
// How long a stopped server gets to end after SIGTERM before SIGKILL.
inline constexpr milliseconds kStopTimeout{2000};
// Default deadline for reading one response until the server closes.
inline constexpr milliseconds kReplyTimeout{10000};
// Default deadline for a command (curl, dorv with a command line).
inline constexpr milliseconds kCommandTimeout{15000};

// ---------------------------------------------------------------------------
// Files

// A fresh directory under $TMPDIR (or /tmp), removed with all its content
// when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // The absolute path of `rel` inside the directory.
    std::string operator/(std::string_view rel) const;

    // Writes `content` to `rel`, creating missing parent directories.
    void write(std::string_view rel, std::string_view content) const;
    // Creates the directory `rel` and its missing parents.
    void mkdir(std::string_view rel) const;
    // Makes `rel` a file of exactly `size` bytes (sparse: no disk is used).
    void make_sized(std::string_view rel, off_t size) const;
    // Sets the modification (and access) time of `rel`.
    void set_mtime(std::string_view rel, time_t when) const;
    // The modification time of `rel`.
    time_t mtime(std::string_view rel) const;
    // The content of `rel`; empty when it cannot be read.
    std::string read(std::string_view rel) const;
    bool exists(std::string_view rel) const;

private:
    std::string path_;
};

// The whole content of a file, or nullopt when it cannot be read.
std::optional<std::string> read_file(const std::string& path);

// ---------------------------------------------------------------------------
// Processes

struct ProcessResult {
    int exit_status = -1;    // the exit status; -1 when ended by a signal
    int signal = 0;          // the signal that ended it, else 0
    bool timed_out = false;  // killed by the harness at the deadline
    std::string out;         // everything written to standard output
    std::string err;         // everything written to standard error
};

struct RunOptions {
    std::string cwd;    // working directory; empty: inherited
    std::string input;  // fed to standard input, then closed
    milliseconds timeout = kCommandTimeout;
};

// Runs the program `exe` with the argument vector `argv` (argv[0] included,
// so a test chooses the program name the process sees), collects both
// output streams and waits for the end, at most `opts.timeout`; past it
// the process is killed (SIGKILL) and `timed_out` is set.
ProcessResult run_process(const std::string& exe, const std::vector<std::string>& argv, const RunOptions& opts = {});

// Runs DORV_BINARY with `args` (argv[0] is the binary's path).
ProcessResult run_dorv(const std::vector<std::string>& args, const RunOptions& opts = {});

// Runs curl with `args`, after options that keep it quiet on success, away
// from any proxy and any ~/.curlrc, and bounded in time.
ProcessResult curl(const std::vector<std::string>& args, const RunOptions& opts = {});

// ---------------------------------------------------------------------------
// The server

// One dorv process started on a configuration that the test writes inline.
// In the configuration text these placeholders are replaced before it is
// written to DIR/dorv.conf:
//   ${PORT}, ${PORT2}, ${PORT3}  free loopback ports picked for this start
//   ${DIR}                       the temporary directory's path
//   ${MODULES}                   the directory of the built test modules
// The server runs as `dorv -C DIR/dorv.conf -l DIR/dorv.log [-v] ARGS...`
// in DIR, with standard output and error captured in DIR/dorv.stdout and
// DIR/dorv.stderr. It is stopped (SIGTERM, then SIGKILL) and reaped by
// stop() or the destructor; it is also killed if the test process dies.
// Connection processes end by themselves.
class DorvServer {
public:
    explicit DorvServer(const TempDir& dir);
    ~DorvServer();
    DorvServer(const DorvServer&) = delete;
    DorvServer& operator=(const DorvServer&) = delete;

    // Starts the server and waits (at most kStartTimeout) for the forced
    // " running..." line in the log. When a picked port was taken in the
    // meantime, it retries a few times with new ports.
    ::testing::AssertionResult start(std::string_view config, const std::vector<std::string>& extra_args = {},
                                     bool verbose = true);
    // Keeps an existing DIR/dorv.log at the next start (the server appends
    // to it); by default the log is removed first.
    void keep_existing_log(bool keep = true) { keep_log_ = keep; }
    // Starts the server without the capability `cap` (dropped from the
    // bounding set before exec), e.g. CAP_SYS_CHROOT so that a root server
    // cannot change its root.
    void drop_capability(int cap) { dropped_caps_.push_back(cap); }
    // Runs another build of the server (such as DORV_READ_AUDIT_BINARY) from
    // the next start on.
    void use_binary(std::string path) { binary_ = std::move(path); }
    // Stops the listening process and reaps it; fails the test when the
    // server's standard error holds a sanitizer report. Safe to call twice.
    void stop();
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // The connection processes alive now: the children of the listening
    // process, read from /proc.
    std::vector<pid_t> connection_processes() const;
    // Waits (bounded) until no connection process is left. A connection
    // process's verbose lines reach the log when it ends, which may be just
    // after its client saw the connection close.
    bool wait_connections_done(milliseconds timeout = kStopTimeout) const;

    // The ports that ${PORT}, ${PORT2}, ${PORT3} stood for.
    int port(int index = 0) const { return ports_.at(index); }

    std::string config_path() const;
    std::string log_path() const;
    // The log file as it is now.
    std::string log() const;
    std::string stderr_text() const;
    // Waits (bounded) until the log holds `needle`.
    bool wait_for_log(std::string_view needle, milliseconds timeout = kStartTimeout) const;

private:
    enum class Outcome { started, port_taken, failed };
    Outcome try_start(std::string_view config, const std::vector<std::string>& args, std::string& why);

    const TempDir& dir_;
    pid_t pid_ = -1;
    bool keep_log_ = false;
    std::vector<int> dropped_caps_;
    std::vector<int> ports_;
    std::string binary_ = DORV_BINARY;
};

// A configuration that listens on ${PORT} and lets everyone read DIR/www,
// its document root; `extra` follows.
std::string site_config(std::string_view extra = "");

// Whether `text` holds a report of AddressSanitizer, LeakSanitizer or
// UndefinedBehaviorSanitizer. DorvServer::stop() checks the server's
// standard error with it and fails the test on a report.
bool has_sanitizer_report(std::string_view text);

// A loopback port that was free a moment ago.
int free_port();

// Replaces every `${KEY}` in `text` by its value.
std::string substitute(std::string_view text, const std::vector<std::pair<std::string, std::string>>& values);

// ---------------------------------------------------------------------------
// Raw sockets on 127.0.0.1

// A move-only owner of a descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd();
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset();

private:
    int fd_ = -1;
};

// A connected TCP socket to 127.0.0.1:port; an empty Fd on failure.
Fd connect_loopback(int port);

// A listening socket on 127.0.0.1:port (to hold a port busy).
Fd listen_loopback(int port);

// Sends all of `bytes`; false when the peer refused them.
bool send_all(const Fd& sock, std::string_view bytes);

// Ends our sending side (the server sees end of file).
void shutdown_write(const Fd& sock);

struct RawReply {
    std::string bytes;    // everything received
    bool closed = false;  // the server closed (or reset) before the deadline
    bool reset = false;   // the connection was reset
    double seconds = 0;   // time from the call until the close or the deadline
    // The value of the response's Date line, which `bytes` no longer holds.
    std::optional<std::string> date;
};

// When `bytes` begin with a whole response head that has a Date line, takes
// that line out and returns its value.
std::optional<std::string> take_date_line(std::string& bytes);

// Reads until the server closes the connection, at most `timeout`. When
// `bytes` hold a whole response head, its Date line is taken out into
// `date`, after a check that it tells the time it was sent (a test fails
// otherwise).
RawReply read_until_close(const Fd& sock, milliseconds timeout = kReplyTimeout);

// Connects, sends `request`, optionally half-closes, and reads the whole
// reply until the server closes (at most `timeout`). A failed connect gives
// an empty, not closed reply.
RawReply round_trip(int port, std::string_view request, milliseconds timeout = kReplyTimeout, bool half_close = false);

// ---------------------------------------------------------------------------
// Responses

struct Response {
    bool complete = false;                                     // the header block ended with an empty line
    std::string head;                                          // the raw bytes up to and including the empty line
    std::string status_line;                                   // without its CR LF
    std::vector<std::pair<std::string, std::string>> headers;  // in order
    std::string body;

    int status() const;  // the code of the status line, 0 when unreadable
    // The value of the first header called `name` (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
    std::vector<std::string> header_names() const;
};

Response parse_response(std::string_view raw);

// A request: "METHOD TARGET VERSION", CR LF, each header line, CR LF.
std::string make_request(std::string_view method, std::string_view target,
                         const std::vector<std::pair<std::string, std::string>>& headers = {},
                         std::string_view version = "HTTP/1.1");

// The raw reply to one request on 127.0.0.1:port.
std::string fetch(int port, std::string_view request);

// The Host header value a client on 127.0.0.1:port sends.
std::string local_host(int port);

// GET `target` with a Host header of 127.0.0.1:port, parsed.
Response get(int port, std::string_view target,
             const std::vector<std::pair<std::string, std::string>>& extra_headers = {});

// ---------------------------------------------------------------------------
// Log

// The texts of the forced lines ("[date] text"), in order, without the
// time stamp and the line feed.
std::vector<std::string> forced_texts(std::string_view log);

// The forced lines that are access lines (their text begins " - [").
std::vector<std::string> access_texts(std::string_view log);

// The request part of an access line: what stands after "] " behind the
// access line's own date, e.g. "\"GET / HTTP/1.0\" \"curl/8\"".
std::string access_request_part(std::string_view access_text);

// The lines of `text`, without their line feeds.
std::vector<std::string> lines_of(std::string_view text);

// Whether `line` (without its line feed) has the shape of a line the server
// writes: a forced line ("[" time stamp "] " text) or a verbose line (a
// name field of 12 bytes, none of them a blank or a control byte, then a
// blank and the message); in both, no control byte but the tab.
bool is_log_line(std::string_view line);

// ---------------------------------------------------------------------------
// Machine

// The machine's host name as gethostname reports it.
std::string machine_hostname();

// Whether this process holds the capability `cap` (CAP_SYS_CHROOT, ...) in
// its effective set.
bool has_capability(int cap);

}  // namespace dorv::e2e

#endif
