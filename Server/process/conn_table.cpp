// The shared count of connection processes. One lock guards it: a word in
// the shared page holding the pid of its holder. Only the server's own
// processes take it, and each names itself there, so a holder that no longer
// exists (or only as a zombie) is known for what it is: the next process
// takes the lock over and drops any record that the interrupted update left
// twice. The critical sections are a scan of the live records, no more. (A
// pthread robust mutex would do the same, but it writes the thread's own
// robust list, a private page that every fork makes the listener copy again.)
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
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "cm_log.h"

namespace dv_conn {

namespace {

constexpr uint32_t kMagic = 0x44764332;  // "DvC2": records with a key of 16 bytes

struct Record {
    int32_t pid;      // negative while reserved: minus the reserving process
    int32_t stopped;  // when it was seen stopped (CLOCK_MONOTONIC seconds), or 0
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

// Whether the process pid has ended: it no longer exists, or it is a zombie
// of this process's (which only this process could make go away).
bool gone(pid_t pid) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
    return kill(pid, 0) != 0 && errno == ESRCH;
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
            if (expected != 0 && gone(expected) &&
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
    table->records[table->count] = Record{-self, 0, client};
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

void release(const pid_t* pids, int n) {
    if (n <= 0) return;
    Locked locked;
    if (!locked) return;
    for (int k = 0; k < n; ++k) {
        for (int i = table->count - 1; i >= 0; --i) {
            if (table->records[i].pid == pids[k]) {
                remove_at(i);
                break;
            }
        }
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

void mark_stopped(pid_t pid, bool stopped, int32_t now) {
    Locked locked;
    if (!locked) return;
    for (int i = table->count - 1; i >= 0; --i) {
        if (table->records[i].pid == pid) {
            table->records[i].stopped = stopped ? std::max<int32_t>(now, 1) : 0;
            return;
        }
    }
}

int sweep(int32_t stopped_before) {
    static int turn = 0;  // where the last sweep stopped
    pid_t pids[kSweepBatch];
    bool stopped[kSweepBatch];
    int n = 0;
    {
        Locked locked;
        if (!locked || table->count == 0) return 0;
        const int count = table->count;
        for (int k = 0; k < count && n < kSweepBatch; ++k) {
            const Record& r = table->records[(turn + k) % count];
            pids[n] = r.pid;
            stopped[n++] = r.pid > 0 && r.stopped != 0 && r.stopped <= stopped_before;
        }
        turn = (turn + kSweepBatch) % count;
    }
    // Outside the lock: a system call for each.
    int dropped = 0;
    for (int i = 0; i < n; ++i) {
        // A reservation names its listening process.
        const pid_t pid = pids[i] > 0 ? pids[i] : -pids[i];
        if (stopped[i]) {
            kill(pid, SIGKILL);
            continue;
        }
        if (pid == self || kill(pid, 0) == 0 || errno != ESRCH) continue;
        if (pids[i] > 0) {
            release(pid);
        } else {
            adopt(pid);
        }
        ++dropped;
    }
    return dropped;
}

void adopt(pid_t dead) {
    Locked locked;
    if (!locked) return;
    for (int i = 0; i < table->count;) {
        if (table->records[i].pid == -dead) {
            remove_at(i);
        } else {
            ++i;
        }
    }
}

int pids(int from, const client_key* client, pid_t* out, int max) {
    Locked locked;
    if (!locked) return 0;
    int n = 0;
    for (int i = from; i < table->count && i < from + max; ++i) {
        const Record& r = table->records[i];
        if (r.pid > 0 && (client == nullptr || r.client == *client)) out[n++] = r.pid;
    }
    return n;
}

int total() {
    Locked locked;
    return locked ? table->count : 0;
}

int from_client(const client_key& client) {
    Locked locked;
    return locked ? count_client(client) : 0;
}

void hold_lock_for_test() {
    if (table == nullptr) return;
    self = getpid();
    int32_t expected = 0;
    while (!table->holder.compare_exchange_weak(expected, self, std::memory_order_acquire)) {
        expected = 0;
        sched_yield();
    }
}

}  // namespace dv_conn
