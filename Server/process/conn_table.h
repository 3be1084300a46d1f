// The count of connection processes, shared by every listening process of
// one server (and by the generations that a reload starts), so that the caps
// hold across all of them.
//
// It lives in one shared memory mapping made before the first fork. Every
// live connection process that a listener counted has one record there:
// its pid and its client's key (below). Only the server's own processes
// ever read or write it: the listening processes, their supervisors, and a
// connection process still running as root (behind a balancer it moves its
// place to the client the balancer names). A connection process lets the
// mapping go before it reads a request, because it may then run as a site's
// own user, and whoever may signal a process could stop or kill it in the
// middle of an update. A connection process's record goes
// when the process that reaps it learns of its end from waitpid: its
// listener, or, once that has ended, the supervisor that the orphan passes
// to. A record whose process ended without being reaped by the server, and
// the reservation of a listener that ended between its admission and its
// fork, are swept away within a second.
#ifndef DV_CONN_TABLE_H
#define DV_CONN_TABLE_H

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>

namespace dv_conn {

// At most this many connection processes are counted at once; a
// MaxConnections above it is refused by the reader.
inline constexpr int kCapacity = 65536;

// Whom the per-client cap counts together: an IPv4 client by its address,
// an IPv6 client by the prefix of its address (its /64 by default), so
// that one host cannot dodge the cap by taking addresses of its own
// network. Both as sixteen bytes, IPv4 as its IPv4-mapped IPv6 address.
struct client_key {
    uint64_t high = 0;
    uint64_t low = 0;
    bool operator==(const client_key&) const = default;
};
// The key of a client address (an IPv4-mapped IPv6 client as IPv4); an
// IPv6 address keeps its first ipv6_prefix bits.
client_key key_of(const sockaddr& address, int ipv6_prefix);
inline client_key key_of(const sockaddr_storage& address, int ipv6_prefix) {
    return key_of(reinterpret_cast<const sockaddr&>(address), ipv6_prefix);
}

enum class Admission {
    admitted,     // counted: fork, then commit() or cancel()
    uncounted,    // no cap applies, or the table is full: fork, nothing to commit
    over_total,   // MaxConnections reached
    over_client,  // MaxConnectionsPerClient reached for this address
};

// Creates the table for a new server (memfd, or an anonymous shared mapping
// when memfd is not available). False, after logging, when neither works.
bool create();
// Maps the table that a reloading server handed over; takes fd.
bool attach(int fd);
// The descriptor of the table's memory, to hand over to a reload; -1 when
// there is none.
int handover_fd();
// Releases the mapping and its descriptor (a connection process does this
// before it reads a request).
void detach();
// To be called in a new listening process: records name it from now on.
void renew_self();

// Reserves a place for a connection from client under the two caps (0: no
// cap).
Admission admit(const client_key& client, int max_total, int max_per_client);
// A per-client cap that no count reaches: the place is counted for a cap
// that is checked later (rekey_self).
inline constexpr int kCountOnly = kCapacity + 1;

// In a connection process, still as root and before detach(): its own
// place now counts for client (behind a balancer, the client that the
// balancer names). The number of places of
// that client, its own included; 0 when it has no place.
int rekey_self(const client_key& client);

// The reserved place now belongs to the process pid.
void commit(pid_t pid);
// The fork failed: the reservation is given back.
void cancel();

// The connection processes in pids (count of them) have ended and were
// reaped: their records go, whoever counted them.
void release(const pid_t* pids, int count);
inline void release(pid_t pid) { release(&pid, 1); }

// The connection process pid was stopped (by a signal), or runs again.
// `now` is a time in whole seconds of CLOCK_MONOTONIC.
void mark_stopped(pid_t pid, bool stopped, int32_t now);

// Looks at up to kSweepBatch records, in turns: drops those of processes
// that no longer exist and the reservations of listeners that ended, and
// kills (SIGKILL) every connection process stopped since stopped_before or
// earlier, so that its place comes back once it is reaped. The number of
// records dropped.
inline constexpr int kSweepBatch = 256;
int sweep(int32_t stopped_before);

// The process dead has ended: its reservations are dropped.
void adopt(pid_t dead);

// Copies into out up to max pids of counted connection processes (not
// reservations), from the from-th record on; only those of client when it
// is not null. The number copied; from + max is where the next call goes on.
int pids(int from, const client_key* client, pid_t* out, int max);

// Counted connection processes, in all and from one address.
int total();
int from_client(const client_key& client);

// For a test of a holder that dies in the lock: takes the lock and keeps it.
void hold_lock_for_test();

}  // namespace dv_conn

#endif
