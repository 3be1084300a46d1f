// The Host scanner and the look at the head with MSG_PEEK.
#include "preread.h"

#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>


namespace dv {

namespace {

constexpr char kSpace = ' ';
constexpr char kTab = '\t';
constexpr char kCR = '\r';
constexpr char kLF = '\n';
constexpr char kColon = ':';
constexpr std::string_view kHost = "host";
constexpr int kLinesToEnd = 2;
// The receive low-water mark of a socket that nobody waits on.
constexpr int kDefaultLowWater = 1;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

using clock_type = std::chrono::steady_clock;

void pause_ms(int ms) {
    timespec t{};
    t.tv_nsec = static_cast<long>(ms) * 1000L * 1000L;
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {}
}

// From here on poll reports the socket readable only once more than
// `have` bytes wait, so a head that is not complete yet is not looked at
// again before something new arrived. Set back when the look ends.
class low_water {
public:
    explicit low_water(int sock) : sock_(sock) {}
    ~low_water() {
        if (set_) (void)setsockopt(sock_, SOL_SOCKET, SO_RCVLOWAT, &kDefaultLowWater, sizeof kDefaultLowWater);
    }
    low_water(const low_water&) = delete;
    low_water& operator=(const low_water&) = delete;

    void above(std::size_t have) {
        const int mark = static_cast<int>(have) + 1;
        set_ = setsockopt(sock_, SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark) == 0 || set_;
    }

private:
    int sock_;
    bool set_ = false;
};

}  // namespace

head_scan head_scanner::feed(const char* data, std::size_t len) {
    for (std::size_t i = 0; i < len && phase_ != phase::done && phase_ != phase::bad; ++i) {
        if (++seen_ > kPreReadBytes) {
            phase_ = phase::bad;
            break;
        }
        step(data[i]);
    }
    if (phase_ == phase::done) return head_scan::complete;
    if (phase_ == phase::bad) return head_scan::bad;
    return head_scan::more;
}

void head_scanner::step(char c) {
    switch (phase_) {
    case phase::method:
    case phase::target:
        if (c != kSpace) {
            have_token_ = true;
        } else if (!have_token_) {
            phase_ = phase::bad;
        } else {
            have_token_ = false;
            phase_ = phase_ == phase::method ? phase::target : phase::version;
        }
        break;
    case phase::version:
        if (c == kLF) {
            if (!have_token_) {
                phase_ = phase::bad;
                break;
            }
            phase_ = phase::headers;
            newlines_ = 1;
        } else if (c != kCR) {
            have_token_ = true;
        }
        break;
    case phase::headers:
        if (c == kCR) break;
        if (c == kLF) {
            if (++newlines_ == kLinesToEnd) {
                phase_ = phase::done;
                break;
            }
            end_line();
            break;
        }
        newlines_ = 0;
        if (c != '\0') line_byte(c);
        break;
    case phase::done:
    case phase::bad: break;
    }
}

void head_scanner::line_byte(char c) {
    switch (line_) {
    case line::name:
        if (c == kColon) {
            line_ = matched_ == kHost.size() ? line::blanks : line::other;
        } else if (matched_ < kHost.size() && lower(c) == kHost[matched_]) {
            ++matched_;
        } else {
            matched_ = kHost.size() + 1;  // the name is not "host"; wait for its colon
        }
        break;
    case line::blanks:
        if (c == kSpace || c == kTab) break;
        line_ = line::value;
        value_.push_back(c);
        break;
    case line::value: value_.push_back(c); break;
    case line::other: break;
    }
}

void head_scanner::end_line() {
    if (line_ == line::blanks || line_ == line::value) {
        ++host_lines_;
        host_.swap(value_);
    }
    value_.clear();
    line_ = line::name;
    matched_ = 0;
}

preread peek_head(transport& from, peek_scanner& scanner) {
    const int sock = from.descriptor();
    // One byte more than the bound, so that a head over it shows as bad.
    std::array<char, kPreReadBytes + 1> buffer;
    std::size_t scanned = 0;
    std::optional<clock_type::time_point> deadline;
    low_water mark(sock);
    short events = POLLIN | POLLPRI;
    for (int looks = 0;; ++looks) {
        int wait_ms = kPreReadWaitMs;
        if (deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - clock_type::now()).count();
            if (left <= 0) return preread::timed_out;
            wait_ms = static_cast<int>(std::min<long long>(wait_ms, left));
        }
        const int ready = wait_for(from, events, wait_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return preread::timed_out;
        if ((ready & ~POLLPRI) == 0) {
            // Urgent data alone: as for the parser, only ordinary data counts.
            events = POLLIN;
            continue;
        }
        const ssize_t got = from.read(buffer.data(), buffer.size(), io_peek | io_no_wait);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        // The end of the stream, an error, or no new byte although poll said
        // there was one (urgent data in the head): the parser decides.
        if (got <= 0 || static_cast<std::size_t>(got) <= scanned) return preread::undecided;
        const auto have = static_cast<std::size_t>(got);
        const head_scan s = scanner.feed(buffer.data() + scanned, have - scanned);
        scanned = have;
        if (s == head_scan::complete) return preread::complete;
        if (s == head_scan::bad) return preread::bad;
        if (!deadline) deadline = clock_type::now() + std::chrono::milliseconds(kPreReadDeadlineMs);
        mark.above(have);
        if (looks >= kPreReadQuickLooks) pause_ms(kPreReadPaceMs);
    }
}

}  // namespace dv
