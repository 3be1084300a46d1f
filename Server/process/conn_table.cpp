// The shared count of connection processes. One lock guards it: a word in
// the shared page holding the pid of its holder. A process that finds it
// held by a process that no longer exists takes it over and drops any record
// that the interrupted update left twice. The critical sections are a scan
// of the live records, no more. (A pthread robust mutex would do the same,
// but it writes the thread's own robust list, a private page that every
// fork makes the listener copy again.)
//
// The records are kept dense (a removed record is replaced by the last one),
// so the pages in use follow the number of live connection processes, not
// the pids: a listener under load touches one or two pages of the mapping,
// and a shared mapping costs no page-table copy at fork.
#include "conn_table.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "cm_log.h"

namespace dv_conn {

namespace {

constexpr uint32_t kMagic = 0x44764332;  // "DvC2": records with a key of 16 bytes

struct Record {
    int32_t pid;     // negative while reserved: minus the reserving process
    int32_t reaper;  // the process that reaps pid
    client_key client;
};

struct Table {
    uint32_t magic;
    uint32_t size;
    std::atomic<int32_t> holder;  // pid of the process in the lock, or 0
    int32_t count;
    Record records[kCapacity];
};
static_assert(std::atomic<int32_t>::is_always_lock_free, "the lock word is shared between processes");

// Spins of the lock between checks that its holder still exists.
constexpr int kSpinsPerCheck = 64;

Table* table = nullptr;
int table_fd = -1;
pid_t self = 0;

// Drops exact copies of a record that an update cut short by the death of
// its process could have left behind (the last record copied into a hole
// before the count went down).
void repair() {
    for (int i = 0; i < table->count; ++i) {
        for (int j = i + 1; j < table->count;) {
            if (std::memcmp(&table->records[i], &table->records[j], sizeof(Record)) == 0) {
                table->records[j] = table->records[table->count - 1];
                table->count--;
            } else {
                ++j;
            }
        }
    }
}

class Locked {
public:
    Locked() {
        if (table == nullptr) return;
        for (int spins = 0;; ++spins) {
            int32_t expected = 0;
            if (table->holder.compare_exchange_weak(expected, self, std::memory_order_acquire)) break;
            if (spins % kSpinsPerCheck != kSpinsPerCheck - 1) {
                sched_yield();
                continue;
            }
            // A holder that was killed in the lock never gives it back.
            if (expected != 0 && kill(expected, 0) != 0 && errno == ESRCH &&
                table->holder.compare_exchange_strong(expected, self, std::memory_order_acquire)) {
                repair();
                break;
            }
        }
        held_ = true;
    }
    ~Locked() {
        if (held_) table->holder.store(0, std::memory_order_release);
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    explicit operator bool() const { return held_; }

private:
    bool held_ = false;
};

void remove_at(int i) {
    table->records[i] = table->records[table->count - 1];
    table->count--;
}

int count_client(const client_key& client) {
    int n = 0;
    for (int i = 0; i < table->count; ++i) n += table->records[i].client == client ? 1 : 0;
    return n;
}

uint64_t big_endian(const uint8_t* bytes) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
    return value;
}

// The first bits of a 64-bit half, the rest cleared.
uint64_t first_bits(uint64_t half, int bits) {
    if (bits <= 0) return 0;
    if (bits >= 64) return half;
    return half & ~(~uint64_t{0} >> bits);
}

bool map(int fd, bool fresh) {
    void* p = mmap(nullptr, sizeof(Table), PROT_READ | PROT_WRITE, MAP_SHARED | (fd < 0 ? MAP_ANONYMOUS : 0), fd, 0);
    if (p == MAP_FAILED) return false;
    table = static_cast<Table*>(p);
    if (fresh) {
        table->holder.store(0);
        table->count = 0;
        table->size = sizeof(Table);
        table->magic = kMagic;
    } else if (table->magic != kMagic || table->size != sizeof(Table)) {
        munmap(table, sizeof(Table));
        table = nullptr;
        return false;
    }
    table_fd = fd;
    self = getpid();
    return true;
}

}  // namespace

bool create() {
    const int fd = memfd_create("dorv-connections", MFD_CLOEXEC);
    if (fd >= 0 && ftruncate(fd, sizeof(Table)) == 0 && map(fd, true)) return true;
    if (fd >= 0) close(fd);
    if (map(-1, true)) return true;
    cm_log("Server", "Could not set up the connection count: %s", std::strerror(errno));
    return false;
}

bool attach(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size != static_cast<off_t>(sizeof(Table)) || !map(fd, false)) {
        close(fd);
        return false;
    }
    return true;
}

int handover_fd() { return table_fd; }

void detach() {
    if (table != nullptr) munmap(table, sizeof(Table));
    if (table_fd >= 0) close(table_fd);
    table = nullptr;
    table_fd = -1;
}

void renew_self() { self = getpid(); }

// Read in place, without a copy: the listening process calls this for
// every connection, and its stack is paid again at every fork too.
client_key key_of(const sockaddr& address, int ipv6_prefix) {
    constexpr uint64_t kMapped = uint64_t{0xffff} << 32;  // ::ffff:0:0/96, the low half
    client_key key;
    if (address.sa_family == AF_INET) {
        key.low = kMapped | ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr);
    } else if (address.sa_family == AF_INET6) {
        const uint8_t* bytes = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr.s6_addr;
        const uint64_t high = big_endian(bytes), low = big_endian(bytes + 8);
        if (high == 0 && (low >> 32) == 0xffff) {
            key.low = low;  // an IPv4-mapped client is its IPv4 address
        } else {
            key.high = first_bits(high, ipv6_prefix);
            key.low = first_bits(low, ipv6_prefix - 64);
        }
    }
    return key;
}

Admission admit(const client_key& client, int max_total, int max_per_client) {
    if (max_total <= 0 && max_per_client <= 0) return Admission::uncounted;
    Locked locked;
    if (!locked) return Admission::uncounted;
    if (max_total > 0 && table->count >= max_total) return Admission::over_total;
    if (max_per_client > 0 && count_client(client) >= max_per_client) return Admission::over_client;
    if (table->count >= kCapacity) return Admission::uncounted;
    table->records[table->count] = Record{-self, self, client};
    table->count++;
    return Admission::admitted;
}

void commit(pid_t pid) {
    Locked locked;
    if (!locked) return;
    // The reservation was the last record unless others came after it.
    for (int i = table->count - 1; i >= 0; --i) {
        if (table->records[i].pid == -self) {
            table->records[i].pid = pid;
            return;
        }
    }
}

void cancel() {
    Locked locked;
    if (!locked) return;
    for (int i = table->count - 1; i >= 0; --i) {
        if (table->records[i].pid == -self) return remove_at(i);
    }
}

void release(pid_t pid) {
    Locked locked;
    if (!locked) return;
    for (int i = table->count - 1; i >= 0; --i) {
        if (table->records[i].pid == pid) return remove_at(i);
    }
}

int rekey_self(const client_key& client) {
    if (table == nullptr) return 0;
    const pid_t me = getpid();
    const pid_t reservation = -getppid();
    Locked locked;
    if (!locked) return 0;
    for (int i = table->count - 1; i >= 0; --i) {
        Record& r = table->records[i];
        if (r.pid == me || r.pid == reservation) {
            r.client = client;
            return count_client(client);
        }
    }
    return 0;
}

void release_self() {
    if (table == nullptr) return;
    const pid_t me = getpid();
    // The listener has at most one reservation open: the one for this
    // process, if it has not committed it yet.
    const pid_t reservation = -getppid();
    Locked locked;
    if (!locked) return;
    int reserved = -1;
    for (int i = table->count - 1; i >= 0; --i) {
        if (table->records[i].pid == me) return remove_at(i);
        if (table->records[i].pid == reservation) reserved = i;
    }
    if (reserved >= 0) remove_at(reserved);
}

int sweep() {
    static int turn = 0;  // where the last sweep stopped among this process's records
    pid_t pids[kSweepBatch];
    int n = 0;
    {
        Locked locked;
        if (!locked || table->count == 0) return 0;
        const int count = table->count;
        for (int k = 0; k < count && n < kSweepBatch; ++k) {
            const Record& r = table->records[(turn + k) % count];
            if (r.reaper == self && r.pid > 0) pids[n++] = r.pid;
        }
        turn = (turn + kSweepBatch) % count;
    }
    // Outside the lock: a system call for each.
    int dropped = 0;
    for (int i = 0; i < n; ++i) {
        if (kill(pids[i], 0) == 0 || errno != ESRCH) continue;
        release(pids[i]);
        ++dropped;
    }
    return dropped;
}

void adopt(pid_t dead) {
    Locked locked;
    if (!locked) return;
    for (int i = 0; i < table->count;) {
        Record& r = table->records[i];
        if (r.reaper != dead) {
            ++i;
            continue;
        }
        if (r.pid <= 0) {  // a reservation whose fork never happened
            remove_at(i);
            continue;
        }
        r.reaper = self;
        ++i;
    }
}

int total() {
    Locked locked;
    return locked ? table->count : 0;
}

int from_client(const client_key& client) {
    Locked locked;
    return locked ? count_client(client) : 0;
}

}  // namespace dv_conn
