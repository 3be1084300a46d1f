// The token table. Each slot has a sequence counter, odd while the keeper
// writes it: a reader copies the slot and takes the copy only when the
// counter was even and unchanged around it.
#include "acme_tokens.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "cm_shared_map.h"

namespace dv_acme {

namespace {

constexpr int kReadTries = 16;

struct slot {
    std::atomic<std::uint32_t> sequence;
    std::uint32_t used;
    char host[kTokenHostBytes];
    char token[kTokenBytes];
    char key_authorization[kKeyAuthorizationBytes];
};

struct region {
    slot slots[kTokenSlots];
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "the counters are shared between processes");

region* shared = nullptr;
int shared_fd = -1;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool fits(std::string_view text, std::size_t room) { return !text.empty() && text.size() < room; }

void copy_text(char* to, std::size_t room, std::string_view text) {
    std::memset(to, 0, room);
    if (!text.empty()) std::memcpy(to, text.data(), text.size());
}

bool same_host(const char* stored, std::string_view host) {
    const std::size_t length = strnlen(stored, kTokenHostBytes);
    if (length != host.size()) return false;
    for (std::size_t i = 0; i < length; ++i) {
        if (lower(stored[i]) != lower(host[i])) return false;
    }
    return true;
}

void write_slot(slot& s, bool used, std::string_view host, std::string_view token, std::string_view authorization) {
    const std::uint32_t sequence = s.sequence.load(std::memory_order_relaxed);
    s.sequence.store(sequence + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    s.used = used ? 1 : 0;
    copy_text(s.host, sizeof s.host, host);
    copy_text(s.token, sizeof s.token, token);
    copy_text(s.key_authorization, sizeof s.key_authorization, authorization);
    s.sequence.store(sequence + 2, std::memory_order_release);
}

}  // namespace

bool make_token_table() {
    if (shared != nullptr) return true;
    const int fd = cm_make_shared_memfd("dorv-acme-tokens", sizeof(region));
    if (fd < 0) return false;
    if (!adopt_token_table(fd)) {
        close(fd);
        return false;
    }
    return true;
}

bool adopt_token_table(int fd) {
    if (shared != nullptr) return false;
    void* memory = cm_map_shared_memfd(fd, sizeof(region));
    if (memory == nullptr) return false;
    shared = static_cast<region*>(memory);
    shared_fd = fd;
    return true;
}

bool have_token_table() { return shared != nullptr; }

int token_table_fd() { return shared_fd; }

bool put_token(std::string_view host, std::string_view token, std::string_view key_authorization) {
    if (shared == nullptr || !fits(host, kTokenHostBytes) || !fits(token, kTokenBytes) ||
        !fits(key_authorization, kKeyAuthorizationBytes)) {
        return false;
    }
    slot* free_slot = nullptr;
    for (slot& s : shared->slots) {
        if (s.used && same_host(s.host, host) && token == s.token) {
            write_slot(s, true, host, token, key_authorization);
            return true;
        }
        if (!s.used && free_slot == nullptr) free_slot = &s;
    }
    if (free_slot == nullptr) return false;
    write_slot(*free_slot, true, host, token, key_authorization);
    return true;
}

void drop_token(std::string_view host, std::string_view token) {
    if (shared == nullptr) return;
    for (slot& s : shared->slots) {
        if (s.used && same_host(s.host, host) && token == s.token) write_slot(s, false, {}, {}, {});
    }
}

void clear_tokens() {
    if (shared == nullptr) return;
    for (slot& s : shared->slots) {
        if (s.used) write_slot(s, false, {}, {}, {});
    }
}

std::optional<std::string> find_token(std::string_view host, std::string_view token) {
    if (shared == nullptr || token.empty() || token.size() >= kTokenBytes) return std::nullopt;
    for (slot& s : shared->slots) {
        for (int attempt = 0; attempt < kReadTries; ++attempt) {
            const std::uint32_t before = s.sequence.load(std::memory_order_acquire);
            if (before % 2 != 0) continue;
            slot copy;
            copy.used = s.used;
            std::memcpy(copy.host, s.host, sizeof copy.host);
            std::memcpy(copy.token, s.token, sizeof copy.token);
            std::memcpy(copy.key_authorization, s.key_authorization, sizeof copy.key_authorization);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (s.sequence.load(std::memory_order_relaxed) != before) continue;
            copy.host[kTokenHostBytes - 1] = '\0';
            copy.token[kTokenBytes - 1] = '\0';
            copy.key_authorization[kKeyAuthorizationBytes - 1] = '\0';
            if (copy.used && same_host(copy.host, host) && token == copy.token) return std::string(copy.key_authorization);
            break;
        }
    }
    return std::nullopt;
}

}  // namespace dv_acme
