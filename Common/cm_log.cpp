// The log stream and its two kinds of line. Each line is assembled first and
// handed to the stream in one piece; a forced line reaches the file in one
// write of its own, so that connection processes appending to one log file
// never cut into each other's access lines. Write failures are ignored:
// logging never stops the server.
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

FILE* logfile = nullptr;
bool cm_do_log = false;

namespace {

bool keep_last = false;
std::string last_message;

constexpr size_t kNameWidth = 12;
constexpr char kNameFill = '.';
constexpr size_t kTimeBufferSize = 512;
constexpr char kTimeFormat[] = "%a %b %d %H:%M:%S %Z %Y";

void write_line(const std::string& line) {
    if (logfile == nullptr) return;
    (void)std::fwrite(line.data(), 1, line.size(), logfile);
}

// Verbose lines still in the buffer go out first; then the line goes to the
// descriptor in one write (the stream's buffer could cut a long line in two,
// and another connection process appending to the same file could write
// between the pieces). A stream without a descriptor takes it the usual way.
// An empty buffer is not flushed: flushing writes to the stream record, and
// in a freshly forked connection process that costs a copy of its page.
void write_flushed(const std::string& line) {
    if (__fpending(logfile) != 0) (void)std::fflush(logfile);
    const int fd = fileno(logfile);
    if (fd < 0) {
        write_line(line);
        (void)std::fflush(logfile);
        return;
    }
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a failed log write is dropped
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// Texts in verbose lines carry raw client bytes (request lines, headers,
// paths): control bytes and DEL become "\xHH", so that a value can neither
// end its line nor forge another one.
void append_value(std::string& out, const char* text) {
    constexpr char kHex[] = "0123456789ABCDEF";
    constexpr unsigned char kFirstPrintable = 0x20;
    constexpr unsigned char kDelete = 0x7F;
    for (const char* p = text; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < kFirstPrintable || c == kDelete) {
            const char escaped[] = {'\\', 'x', kHex[c >> 4], kHex[c & 0x0F]};
            out.append(escaped, sizeof escaped);
        } else {
            out.push_back(static_cast<char>(c));
        }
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
            append_value(out, text != nullptr ? text : "(null)");
        } else if (directive == 'd') {
            out += std::to_string(va_arg(args, int));
        }
    }
}

}  // namespace

extern "C" void cm_log(const char* name, const char* log, ...) {
    if (!cm_do_log && !keep_last) return;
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
        if (cm_do_log) write_line(line);
    });
    va_end(args);
}

extern "C" void cm_log_keep_last(bool on) {
    keep_last = on;
    if (!on) last_message.clear();
}

extern "C" const char* cm_log_last(void) { return last_message.c_str(); }

extern "C" void cm_force_log(const char* log) {
    if (logfile == nullptr) return;
    cm_no_throw([&] {
        char stamp[kTimeBufferSize] = "";
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        if (localtime_r(&now, &local) != nullptr) std::strftime(stamp, sizeof stamp, kTimeFormat, &local);
        std::string line;
        line += '[';
        line += stamp;
        line += "] ";
        line += log != nullptr ? log : "(null)";
        line += '\n';
        write_flushed(line);
    });
}
