// The log stream and its two kinds of line. Each line is assembled first and
// reaches the file in one write of its own, verbose lines as well as forced
// ones: connection processes append to one log file at the same time, and a
// line handed to the stream's buffer could leave in pieces with another
// process's line between them. Values are cut at a bound (cm_log_value.h),
// so every line stays short. Write failures are ignored: logging never stops
// the server.
#include "cm_log.h"

#include <stdio_ext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "cm_alloc.h"
#include "cm_log_value.h"
#include "cm_second_text.h"

FILE* logfile = nullptr;
bool cm_do_log = false;

namespace {

bool keep_last = false;
std::string last_message;

constexpr size_t kNameWidth = 12;
constexpr char kNameFill = '.';
constexpr size_t kTimeBufferSize = 512;
constexpr char kTimeFormat[] = "%a %b %d %H:%M:%S %Z %Y";
// Room for the stamp in every usual time zone; a longer one is formatted
// each time.
constexpr size_t kStampMemoSize = 48;
cm::second_text<kStampMemoSize> stamp_memo;

// Whatever the stream still buffers goes out first; then the line goes to
// the descriptor in one write. The descriptor of a log file was opened for
// appending, so each write lands whole at the end of the file. A stream
// without a descriptor takes the line the usual way, flushed only when
// `flush` asks for it.
void write_whole(const std::string& line, bool flush) {
    cm_flush_log();
    const int fd = fileno(logfile);
    if (fd < 0) {
        (void)std::fwrite(line.data(), 1, line.size(), logfile);
        if (flush) (void)std::fflush(logfile);
        return;
    }
    const char* p = line.data();
    size_t left = line.size();
    // A file takes the whole line in one write; should a write still come
    // back short (a full disk), the rest follows rather than be lost.
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a failed log write is dropped
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// "%s" takes a text (null as "(null)"), "%d" an int; a percent sign before
// any other character is dropped with it, and a final lone one is dropped.
void format_message(std::string& out, const char* log, va_list args) {
    for (const char* p = log; *p != '\0'; ++p) {
        if (*p != '%') {
            out.push_back(*p);
            continue;
        }
        const char directive = *++p;
        if (directive == '\0') break;
        if (directive == 's') {
            const char* text = va_arg(args, const char*);
            cm::append_log_value(out, text != nullptr ? text : "(null)");
        } else if (directive == 'd') {
            out += std::to_string(va_arg(args, int));
        }
    }
}

}  // namespace

extern "C" void cm_log(const char* name, const char* log, ...) {
    const bool writing = cm_do_log && logfile != nullptr;
    if (!writing && !keep_last) return;
    va_list args;
    va_start(args, log);
    cm_no_throw([&] {
        std::string line(kNameWidth, kNameFill);
        const std::string_view n(name != nullptr ? name : "");
        line.replace(0, std::min(n.size(), kNameWidth), n.substr(0, kNameWidth));
        line.push_back(' ');
        if (log != nullptr) format_message(line, log, args);
        if (keep_last) last_message.assign(line, kNameWidth + 1);
        line.push_back('\n');
        if (writing) write_whole(line, false);
    });
    va_end(args);
}

extern "C" void cm_flush_log(void) {
    if (logfile != nullptr && __fpending(logfile) != 0) (void)std::fflush(logfile);
}

extern "C" void cm_log_keep_last(bool on) {
    keep_last = on;
    if (!on) last_message.clear();
}

extern "C" const char* cm_log_last(void) { return last_message.c_str(); }

extern "C" void cm_log_clear_last(void) { last_message.clear(); }

namespace {

std::size_t format_stamp(std::time_t now, char* out, std::size_t size) {
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) return 0;
    return std::strftime(out, size, kTimeFormat, &local);
}

}  // namespace

void cm::append_forced_line(std::string& out, std::string_view text) {
    // The stamp, its brackets and blank, and the caller's newline.
    constexpr std::size_t kFrame = kStampMemoSize + 4;
    out.reserve(out.size() + text.size() + kFrame);
    const std::time_t now = std::time(nullptr);
    out += '[';
    const std::string_view kept = stamp_memo.get(
        now, cm::local_zone(), [now](char* buffer, std::size_t size) { return format_stamp(now, buffer, size); });
    if (!kept.empty()) {
        out += kept;
    } else {
        char stamp[kTimeBufferSize] = "";
        format_stamp(now, stamp, sizeof stamp);
        out += stamp;
    }
    out += "] ";
    out += text;
}

std::string cm::forced_line(std::string_view text) {
    std::string line;
    append_forced_line(line, text);
    line += '\n';
    return line;
}

void cm::write_forced_line(std::string& line) {
    if (logfile == nullptr) return;
    cm_no_throw([&] {
        line += '\n';
        write_whole(line, true);
    });
}

extern "C" void cm_force_log(const char* log) {
    if (logfile == nullptr) return;
    cm_no_throw([&] { write_whole(cm::forced_line(log != nullptr ? log : "(null)"), true); });
}
