// Which connection processes are still waiting for their request head, as
// the listening processes can tell from outside: a connection process
// carries the name kWaitingName from its start until its head has been
// read. Its name is its own to set (no other process may change it), and
// it waits for the head as root, before it may become a site's user.
#ifndef DV_HEAD_WAIT_H
#define DV_HEAD_WAIT_H

#include <sys/types.h>

#include <cstdint>

namespace dv_head {

inline constexpr const char* kWaitingName = "dorv-head";

// In a connection process: it waits for its head now (its name becomes
// kWaitingName), and it has read it (its name is the one it had before).
void mark_waiting();
// True when it had been marked.
bool mark_read();

// For a listening process: whether pid is a process waiting for its head,
// and since when (clock ticks since boot, as /proc tells a process's start).
bool waiting_since(pid_t pid, uint64_t& started);
// Now, in the same clock ticks.
uint64_t now_ticks();
// Clock ticks per second.
long ticks_per_second();

}  // namespace dv_head

#endif
