// The idle board: one atomic word per pid in a shared anonymous mapping.
#include "idle_board.h"

#include <sys/mman.h>
#include <time.h>

#include <atomic>
#include <cstdio>

namespace dv_idle {

namespace {

// The kernel's own limit on pids (PID_MAX_LIMIT on 64-bit systems).
constexpr long kMaxPids = 4L * 1024 * 1024;
// What a claimed word and a finishing process's word hold: no time that
// set_idle writes.
constexpr uint64_t kClaimed = 1;
constexpr uint64_t kFinishing = 2;
constexpr uint64_t kFirstTime = 3;
// A word with this bit holds since when its process has been reading a
// later request's head; no idle time reaches it.
constexpr uint64_t kReadingHead = uint64_t{1} << 63;

std::atomic<uint64_t>* board = nullptr;
long slots = 0;

long pid_limit() {
    long limit = kMaxPids;
    if (FILE* f = std::fopen("/proc/sys/kernel/pid_max", "r")) {
        long value = 0;
        if (std::fscanf(f, "%ld", &value) == 1 && value > 0 && value < kMaxPids) limit = value;
        std::fclose(f);
    }
    return limit;
}

std::atomic<uint64_t>* word(pid_t pid) {
    if (board == nullptr || pid <= 0 || pid >= slots) return nullptr;
    return &board[pid];
}

}  // namespace

uint64_t now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    const uint64_t ms = static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1000000;
    return ms >= kFirstTime ? ms : kFirstTime;
}

bool create() {
    if (board != nullptr) return true;
    const long count = pid_limit() + 1;
    // Untouched pages take no memory: only the words of pids in use do.
    void* map = mmap(nullptr, static_cast<size_t>(count) * sizeof(uint64_t), PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map == MAP_FAILED) return false;
    board = static_cast<std::atomic<uint64_t>*>(map);
    slots = count;
    return true;
}

void destroy() {
    if (board == nullptr) return;
    munmap(board, static_cast<size_t>(slots) * sizeof(uint64_t));
    board = nullptr;
    slots = 0;
}

bool available() { return board != nullptr; }

void set_idle(pid_t self) {
    if (auto* w = word(self)) w->store(now_ms(), std::memory_order_release);
}

void set_busy(pid_t self) {
    if (auto* w = word(self)) w->store(0, std::memory_order_release);
}

void set_finishing(pid_t self) {
    if (auto* w = word(self)) w->store(kFinishing, std::memory_order_release);
}

void set_reading_head(pid_t self) {
    if (auto* w = word(self)) w->store(kReadingHead | now_ms(), std::memory_order_release);
}

uint64_t reading_head_since(pid_t pid) {
    const auto* w = word(pid);
    if (w == nullptr) return 0;
    const uint64_t value = w->load(std::memory_order_acquire);
    return (value & kReadingHead) != 0 ? value & ~kReadingHead : 0;
}

bool finishing(pid_t pid) {
    const auto* w = word(pid);
    return w != nullptr && w->load(std::memory_order_acquire) == kFinishing;
}

uint64_t idle_since(pid_t pid) {
    const auto* w = word(pid);
    if (w == nullptr) return 0;
    const uint64_t value = w->load(std::memory_order_acquire);
    return value >= kFirstTime && (value & kReadingHead) == 0 ? value : 0;
}

bool claim(pid_t pid, uint64_t since) {
    auto* w = word(pid);
    return w != nullptr && since >= kFirstTime && w->compare_exchange_strong(since, kClaimed);
}

pid_t claim_longest_idle(const pid_t* pids, int count) {
    // A few tries: another listener may claim the one found first.
    for (int attempt = 0; attempt < 4; ++attempt) {
        pid_t best = -1;
        uint64_t best_since = 0;
        for (int i = 0; i < count; ++i) {
            const uint64_t since = idle_since(pids[i]);
            if (since != 0 && (best < 0 || since < best_since)) {
                best = pids[i];
                best_since = since;
            }
        }
        if (best < 0) return -1;
        if (claim(best, best_since)) return best;
    }
    return -1;
}

}  // namespace dv_idle
