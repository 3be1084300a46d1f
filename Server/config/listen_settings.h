// The settings of the listening processes: the caps on connection processes
// and the number of listening processes. Read from the configuration file
// like the rest of it, but kept beside the configuration record, whose
// layout modules see.
#ifndef DV_LISTEN_SETTINGS_H
#define DV_LISTEN_SETTINGS_H

namespace dv_listen {

inline constexpr int kDefaultMaxConnections = 512;
inline constexpr int kDefaultMaxPerClient = 64;
// A listing shows at most this many entries (besides "../"), and says how
// many more there are; 0: no limit.
inline constexpr int kDefaultMaxListingEntries = 100000;
inline constexpr int kMaxListingEntriesLimit = 100000000;
// The address space of a connection process, in MiB (RLIMIT_AS), so that
// no request can take the machine's memory; 0: no limit. A listing of
// 100,000 entries takes about 30 MiB beside the 70 the process starts with.
inline constexpr int kDefaultMaxConnectionMemory = 1024;
inline constexpr int kMaxConnectionMemoryLimit = 1 << 20;
// A connection that has waited longer than this (seconds) for its request
// head gives way, oldest first, to a new one that meets a cap.
inline constexpr int kDefaultHeadGrace = 5;
inline constexpr int kMaxHeadGrace = 3600;
inline constexpr int kDefaultProcesses = 1;
inline constexpr int kDefaultIPv6Prefix = 64;
inline constexpr int kMaxProcesses = 256;
// ListenProcesses auto: one listening process per online CPU.
inline constexpr int kAutoProcesses = 0;

struct Settings {
    int max_connections = kDefaultMaxConnections;  // 0: no cap
    int max_per_client = kDefaultMaxPerClient;     // 0: no cap
    int processes = kDefaultProcesses;             // kAutoProcesses: one per CPU
    int ipv6_prefix = kDefaultIPv6Prefix;          // bits of an IPv6 client that the per-client cap counts
    int head_grace = kDefaultHeadGrace;            // seconds; 0: slow heads never give way
    int max_listing_entries = kDefaultMaxListingEntries;  // in a connection process; 0: no limit
    int max_connection_memory = kDefaultMaxConnectionMemory;  // MiB of address space; 0: no limit
    bool operator==(const Settings&) const = default;
};

extern Settings settings;

// Back to the defaults (with the rest of the configuration).
void reset();
// The number of listening processes to run: processes, or the online CPUs
// for auto, within 1 and kMaxProcesses.
int process_count();

}  // namespace dv_listen

#endif
