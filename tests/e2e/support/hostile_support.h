// Helpers for the hostile-input, fault and load suites, on top of the
// end-to-end harness: the server's connection processes as /proc shows
// them, a sentinel file that must never be served, a server started under
// resource limits or as another user, and a poll-based load client.
#ifndef DORV_HOSTILE_SUPPORT_H
#define DORV_HOSTILE_SUPPORT_H

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dorv_harness.h"

namespace dorv::e2e::hostile {

using std::chrono::milliseconds;

// ---------------------------------------------------------------------------
// Processes, as /proc shows them

struct ProcStat {
    pid_t pid = 0;
    pid_t ppid = 0;
    char state = '?';    // R, S, D, Z, ...
    long cpu_ticks = 0;  // user + system time, in clock ticks
};

// The status line of /proc/PID/stat; nullopt when the process is gone.
std::optional<ProcStat> proc_stat(pid_t pid);

// The processes whose parent is `parent` (zombies included).
std::vector<ProcStat> children_of(pid_t parent);

// Waits until `parent` has at most `count` children, at most `timeout`;
// returns the children left at the end.
std::vector<ProcStat> wait_for_children(pid_t parent, std::size_t count, milliseconds timeout);

// A field of /proc/PID/status in KiB (e.g. "VmRSS", "VmHWM"); -1 when gone.
long status_kib(pid_t pid, std::string_view field);

// The number of descriptors the process has open; 0 when it is gone.
std::size_t open_descriptors(pid_t pid);

// The lowest descriptor number the process has free: the one its next
// open or accept would take.
int lowest_free_descriptor(pid_t pid);

// Clock ticks per second, for cpu_ticks.
long ticks_per_second();

// ---------------------------------------------------------------------------
// The site

// Bytes that only the sentinel files hold; no reply may ever contain them.
inline constexpr std::string_view kSentinel = "SENTINEL-c0ffee-7e57-never-served";

// A site under `dir`: DIR/www is the document root (readable by all) with
// DIR/www/a.txt ("alpha\n"), DIR/www/dir/ and a denied DIR/www/private/
// holding a sentinel; sentinels also lie outside the root, in DIR/secret.txt
// and DIR/wwwsecret.txt. The configuration adds `extra`.
std::string hostile_site(const TempDir& dir, std::string_view extra = "");

// What a browser does with a link before sending it: the bytes that
// cannot stand in a request line (controls, the space, DEL) percent-encoded.
std::string as_sent_by_a_browser(std::string_view href);

// Whether `bytes` holds the sentinel.
bool leaks_sentinel(std::string_view bytes);

// ---------------------------------------------------------------------------
// A server under resource limits

struct Limits {
    std::optional<rlim_t> nproc;   // RLIMIT_NPROC
    std::optional<rlim_t> nofile;  // RLIMIT_NOFILE
    std::optional<uid_t> uid;      // run as this user (and its group)
    std::optional<gid_t> gid;
    // Log somewhere else than DIR/dorv.log (e.g. /dev/full); start() then
    // waits for the port to accept instead of for the " running..." line.
    std::string log_file;
};

// The unprivileged user the fault tests run the server as.
inline constexpr uid_t kNobody = 65534;
inline constexpr gid_t kNogroup = 65534;

// The dorv binary started like DorvServer (in DIR, -C DIR/dorv.conf
// -l DIR/dorv.log -v, the same placeholders), but with `limits` applied in
// the child before exec. Running as another user needs DIR to be reachable
// by that user; start() opens it up (mode 0755), creates the log file owned
// by that user and runs a copy of the binary placed in DIR.
class LimitedServer {
public:
    explicit LimitedServer(const TempDir& dir) : dir_(dir) {}
    ~LimitedServer() { stop(); }
    LimitedServer(const LimitedServer&) = delete;
    LimitedServer& operator=(const LimitedServer&) = delete;

    ::testing::AssertionResult start(std::string_view config, const Limits& limits,
                                     const std::vector<std::string>& extra_args = {});
    void stop();
    pid_t pid() const { return pid_; }
    int port() const { return port_; }
    // The descriptors the listening process has open.
    std::size_t open_descriptors() const { return hostile::open_descriptors(pid_); }
    int lowest_free_descriptor() const { return hostile::lowest_free_descriptor(pid_); }
    std::string log() const;

private:
    const TempDir& dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// ---------------------------------------------------------------------------
// Load

struct LoadTarget {
    std::string request;   // the bytes sent
    std::string expected;  // the whole reply expected, byte for byte
};

struct LoadResult {
    std::size_t completed = 0;         // replies received and closed
    std::size_t errors = 0;            // refused, reset or timed-out connections
    std::size_t mismatches = 0;        // replies that differ from the expected bytes
    std::vector<double> latencies_ms;  // per completed request, connect to close
    std::string first_mismatch;        // a description of the first mismatch
};

// Sends `total` requests, cycling through `targets`, with at most
// `concurrency` connections open at once, each connection one request read
// until the server closes. Stops at `deadline` (counted as errors).
LoadResult run_load(int port, const std::vector<LoadTarget>& targets, std::size_t total, std::size_t concurrency,
                    milliseconds deadline);

// The p-th percentile (0..100) of `values`; 0 for none.
double percentile(std::vector<double> values, double p);

// ---------------------------------------------------------------------------
// A slow client

struct Trickled {
    bool closed = false;  // the server closed the connection
    std::string reply;    // what it sent before that
    double seconds = 0;   // from the first byte to the close (or the limit)
};

// Sends `bytes` one at a time, reading for up to `gap` after each, until the
// server closes the connection or `limit` has passed.
Trickled trickle_until_closed(const Fd& sock, std::string_view bytes, milliseconds gap, std::chrono::seconds limit);

}  // namespace dorv::e2e::hostile

#endif
