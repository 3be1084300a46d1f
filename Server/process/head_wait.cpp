// A connection process's name while it waits for its head, read from
// /proc/PID/stat by the listening processes.
#include "head_wait.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

namespace dv_head {

namespace {

// The name the process had before it was marked (the kernel keeps 16 bytes).
constexpr std::size_t kNameBytes = 16;
char saved_name[kNameBytes] = "";
bool marked = false;

// The start time is the 22nd field of /proc/PID/stat; the name (the 2nd)
// is in parentheses and may itself hold spaces and parentheses, so the
// fields are counted from the space after its last ")", which stands
// before the 3rd.
constexpr int kStartField = 22;
constexpr int kSpacesToStart = kStartField - 3;
constexpr std::size_t kStatBytes = 512;

}  // namespace

void mark_waiting() {
    if (prctl(PR_GET_NAME, saved_name) != 0) return;
    marked = prctl(PR_SET_NAME, kWaitingName) == 0;
}

bool mark_read() {
    if (!marked) return false;
    prctl(PR_SET_NAME, saved_name);
    marked = false;
    return true;
}

bool waiting_since(pid_t pid, uint64_t& started) {
    // Written by hand: printf's frame is deep, and the listening process's
    // stack is paid at every fork (the fork-page rule, HACKING.md).
    char path[32] = "/proc/";
    char digits[16];
    int n_digits = 0;
    for (auto rest = static_cast<unsigned>(pid); n_digits == 0 || rest != 0; rest /= 10) {
        digits[n_digits++] = static_cast<char>('0' + rest % 10);
    }
    std::size_t at = std::strlen(path);
    while (n_digits > 0) path[at++] = digits[--n_digits];
    std::memcpy(path + at, "/stat", sizeof "/stat");
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[kStatBytes];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    const char* open_paren = std::strchr(text, '(');
    const char* close_paren = std::strrchr(text, ')');
    if (open_paren == nullptr || close_paren == nullptr || close_paren < open_paren) return false;
    if (std::string_view(open_paren + 1, static_cast<std::size_t>(close_paren - open_paren - 1)) != kWaitingName)
        return false;
    const char* p = close_paren + 1;
    for (int field = 0; field < kSpacesToStart && p != nullptr; ++field) {
        p = std::strchr(p + 1, ' ');
    }
    if (p == nullptr) return false;
    started = std::strtoull(p + 1, nullptr, 10);
    return true;
}

long ticks_per_second() {
    const long hz = sysconf(_SC_CLK_TCK);
    return hz > 0 ? hz : 100;
}

uint64_t now_ticks() {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    const auto hz = static_cast<uint64_t>(ticks_per_second());
    return static_cast<uint64_t>(now.tv_sec) * hz + static_cast<uint64_t>(now.tv_nsec) * hz / 1000000000u;
}

}  // namespace dv_head
