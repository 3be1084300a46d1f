// Which connection processes sit idle between two requests, and since when:
// the listening processes read it when a new connection meets a cap, to ask
// the longest-idle counted one to make room instead of answering 503.
//
// One shared mapping, made before the first fork, with one word per pid. A
// connection process writes only its own word (the time it became idle, or
// 0 when it is busy again, or that it is sending its last response); a
// listener reads the words of the processes its
// count names, and claims one by a compare-and-swap, so that two listeners
// never ask the same process. Nothing here is trusted for the count: a word
// that lies only makes the listener ask a process that is not idle, which
// answers its request in progress first. No lock is ever held.
#ifndef DV_IDLE_BOARD_H
#define DV_IDLE_BOARD_H

#include <sys/types.h>

#include <cstdint>

namespace dv_idle {

// Maps the board, one word for every pid the system can give; false when
// the mapping cannot be made (then no connection gives way).
bool create();
void destroy();
bool available();

// In a connection process.
void set_idle(pid_t self);
void set_busy(pid_t self);
// About to send the last response of its connection: its place may be
// taken by the next connection of its client, which may arrive as soon as
// that response has.
void set_finishing(pid_t self);
// A kept connection has begun to read the head of a later request: since
// now. Busy, not idle; set_busy once the head has been read.
void set_reading_head(pid_t self);

// In a listener: when pid became idle, in milliseconds of CLOCK_MONOTONIC
// (never 0); 0 when it is busy, unknown or already asked.
uint64_t idle_since(pid_t pid);
// Whether pid has said that it is finishing.
bool finishing(pid_t pid);
// Since when pid has been reading the head of a later request, in the
// clock of idle_since (never 0); 0 when it is not.
uint64_t reading_head_since(pid_t pid);
// Now, in that clock.
uint64_t now_ms();
// Claims pid for asking, if it is still idle since `since`; true when this
// caller won it.
bool claim(pid_t pid, uint64_t since);

// Among `count` pids, the one idle the longest, claimed; -1 when none is.
pid_t claim_longest_idle(const pid_t* pids, int count);

}  // namespace dv_idle

#endif
