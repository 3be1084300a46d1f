// The shared ticket keys and their rotation.
//
// The mapping holds three key slots and two counters. `generation` counts
// the keys made: the current key is in slot generation % 3, the previous one
// in the slot before. A process that finds the current key older than the
// lifetime claims the next generation (a compare-and-swap on `claim`, which
// also records when), writes the slot after the current one, which nobody
// reads any more, and only then publishes the new generation. A reader
// copies both keys and checks afterwards that no claim reached the slot it
// copied from. A claim whose process died before publishing is taken over
// after kStaleClaim, so that one crash cannot stop the rotation.
#include "ticket_keys.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "cm_shared_map.h"

namespace dv_tls {

namespace {

constexpr std::size_t kNameBytes = 16;
constexpr std::size_t kAesBytes = 32;
constexpr std::size_t kHmacBytes = 32;
constexpr std::size_t kIvBytes = 16;
constexpr std::uint64_t kSlots = 3;
constexpr std::int64_t kStaleClaim = 10;  // seconds
constexpr int kReadTries = 16;
constexpr int kClaimShift = 32;
constexpr std::uint64_t kClaimTimeMask = 0xFFFFFFFFu;

struct key {
    unsigned char name[kNameBytes];
    unsigned char aes[kAesBytes];
    unsigned char hmac[kHmacBytes];
    std::int64_t since;
};

struct region {
    std::atomic<std::uint64_t> generation;
    // The generation claimed, in the upper half; the second of the claim,
    // in the lower.
    std::atomic<std::uint64_t> claim;
    key slots[kSlots];
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the counters are shared between processes");

region* shared = nullptr;
int shared_fd = -1;

std::int64_t monotonic_seconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec);
}
ticket_clock now_seconds = monotonic_seconds;

constexpr std::int64_t lifetime_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(kTicketKeyLifetime).count();
}

std::uint64_t claim_word(std::uint64_t generation, std::int64_t now) {
    return (generation << kClaimShift) | (static_cast<std::uint64_t>(now) & kClaimTimeMask);
}

bool fill_key(key& k, std::int64_t now) {
    if (RAND_bytes(k.name, sizeof k.name) != 1 || RAND_priv_bytes(k.aes, sizeof k.aes) != 1 ||
        RAND_priv_bytes(k.hmac, sizeof k.hmac) != 1) {
        return false;
    }
    k.since = now;
    return true;
}

// The current and previous key, copied out, wiped when it goes.
struct snapshot {
    key current{};
    key previous{};
    bool has_previous = false;
    ~snapshot() {
        OPENSSL_cleanse(&current, sizeof current);
        OPENSSL_cleanse(&previous, sizeof previous);
    }
};

// Makes generation g + 1 unless another process is making it.
void rotate(std::uint64_t g, std::int64_t now) {
    std::uint64_t seen = shared->claim.load(std::memory_order_acquire);
    const std::uint64_t target = seen >> kClaimShift;
    const std::int64_t claimed_at = static_cast<std::int64_t>(seen & kClaimTimeMask);
    const bool stale = target == g + 1 && ((now - claimed_at) & static_cast<std::int64_t>(kClaimTimeMask)) >= kStaleClaim;
    if (target != g && !stale) return;
    if (!shared->claim.compare_exchange_strong(seen, claim_word(g + 1, now), std::memory_order_acq_rel)) return;
    key fresh{};
    if (fill_key(fresh, now)) {
        shared->slots[(g + 1) % kSlots] = fresh;
        shared->generation.store(g + 1, std::memory_order_release);
    } else {
        // Without randomness no key is made: the claim is given back.
        shared->claim.store(claim_word(g, now), std::memory_order_release);
    }
    OPENSSL_cleanse(&fresh, sizeof fresh);
}

bool take(snapshot& out) {
    if (shared == nullptr) return false;
    const std::int64_t now = now_seconds();
    for (int attempt = 0; attempt < kReadTries; ++attempt) {
        const std::uint64_t g = shared->generation.load(std::memory_order_acquire);
        out.current = shared->slots[g % kSlots];
        out.has_previous = g > 0;
        if (out.has_previous) out.previous = shared->slots[(g + kSlots - 1) % kSlots];
        std::atomic_thread_fence(std::memory_order_acquire);
        // A claim of g + 2 or later may have written the previous slot
        // while it was copied.
        if ((shared->claim.load(std::memory_order_acquire) >> kClaimShift) > g + 1) continue;
        if (now - out.current.since < lifetime_seconds()) return true;
        rotate(g, now);
        if (shared->generation.load(std::memory_order_acquire) == g) return true;  // another is making it
    }
    return false;
}

int set_mac_key(EVP_MAC_CTX* mac, const key& k) {
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, const_cast<unsigned char*>(k.hmac), sizeof k.hmac),
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    return EVP_MAC_CTX_set_params(mac, params);
}

}  // namespace

bool make_ticket_keys() {
    if (shared != nullptr) return true;
    const int fd = cm_make_shared_memfd("dorv-ticket-keys", sizeof(region));
    if (fd < 0) return false;
    key first{};
    if (!fill_key(first, now_seconds()) || !adopt_ticket_keys(fd)) {
        OPENSSL_cleanse(&first, sizeof first);
        close(fd);
        return false;
    }
    shared->slots[0] = first;
    OPENSSL_cleanse(&first, sizeof first);
    shared->claim.store(claim_word(0, 0), std::memory_order_relaxed);
    shared->generation.store(0, std::memory_order_release);
    return true;
}

bool adopt_ticket_keys(int fd) {
    // Only a mapping of this layout: a memfd of the region's size.
    if (shared != nullptr) return false;
    void* memory = cm_map_shared_memfd(fd, sizeof(region));
    if (memory == nullptr) return false;
    // Not in a core dump; not in swap where the limits allow.
    (void)madvise(memory, sizeof(region), MADV_DONTDUMP);
    (void)mlock(memory, sizeof(region));
    shared = static_cast<region*>(memory);
    shared_fd = fd;
    return true;
}

bool have_ticket_keys() { return shared != nullptr; }

int ticket_keys_fd() { return shared_fd; }

std::uint64_t ticket_key_generation() {
    return shared != nullptr ? shared->generation.load(std::memory_order_acquire) : 0;
}

void set_ticket_clock(ticket_clock clock) { now_seconds = clock != nullptr ? clock : monotonic_seconds; }

int ticket_key_callback(SSL*, unsigned char* key_name, unsigned char* iv, EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac,
                        int encrypt) {
    snapshot keys;
    if (!take(keys)) return encrypt ? -1 : 0;
    if (encrypt) {
        if (RAND_bytes(iv, kIvBytes) != 1) return -1;
        std::memcpy(key_name, keys.current.name, kNameBytes);
        if (EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, keys.current.aes, iv) != 1) return -1;
        return set_mac_key(mac, keys.current) == 1 ? 1 : -1;
    }
    const key* found = nullptr;
    if (std::memcmp(key_name, keys.current.name, kNameBytes) == 0) {
        found = &keys.current;
    } else if (keys.has_previous && std::memcmp(key_name, keys.previous.name, kNameBytes) == 0) {
        found = &keys.previous;
    }
    if (found == nullptr) return 0;  // unknown or too old: a full handshake
    if (set_mac_key(mac, *found) != 1 || EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, found->aes, iv) != 1)
        return -1;
    // A ticket of the previous key is accepted and replaced by a new one.
    return found == &keys.current ? 1 : 2;
}

}  // namespace dv_tls
