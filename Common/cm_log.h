/* The log stream and the two kinds of log line. */
#ifndef CM_LOG_H
#define CM_LOG_H

#include <stdbool.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

extern FILE* logfile;  /* every log line goes here */
extern bool cm_do_log; /* verbose lines on or off */

/* A verbose line: the name padded with full stops to 12 characters, a
 * blank and the message. The format knows %s and %d only; the compiler
 * checks the values against it as for printf. */
#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void cm_log(const char* name, const char* log, ...);
/* A time-stamped line, always written, and the stream flushed. */
void cm_force_log(const char* log);
/* Writes out what the log stream still buffers, before a fork or the end
 * of a process. An empty buffer is left alone: even an idle fflush writes
 * the stream, which costs a copy-on-write fault in a forked process. */
void cm_flush_log(void);
/* While on, the message of the last cm_log call is kept, also with verbose
 * lines off (a server started by a reload tells its parent why it failed).
 * cm_log_last returns it, or the empty text. */
void cm_log_keep_last(bool on);
const char* cm_log_last(void);
/* Forgets the kept message (keeping goes on). */
void cm_log_clear_last(void);

#ifdef __cplusplus
}

#include <string>
#include <string_view>

namespace cm {
/* The forced line of text as cm_force_log writes it: "[date] text" and a
 * line feed. */
std::string forced_line(std::string_view text);
/* The same without the line feed, appended to out. */
void append_forced_line(std::string& out, std::string_view text);
/* Writes a line made with append_forced_line as cm_force_log writes its
 * own, adding the line feed. */
void write_forced_line(std::string& line);
}  // namespace cm
#endif

#endif
