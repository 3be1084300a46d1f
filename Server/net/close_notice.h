// How a connection process that keeps its connection learns, between two
// requests, that it should close: its listening process has ended (a stop,
// or a reload that retires it), or has asked it to make room under a cap.
// Either arrives as kCloseSignal: the kernel sends it when the parent ends
// (PR_SET_PDEATHSIG), and a listener sends it to ask. The signal stays
// blocked while a request is served and is taken only in the wait between
// requests, so a request that has begun is always answered.
#ifndef DV_CLOSE_NOTICE_H
#define DV_CLOSE_NOTICE_H

#include <sys/types.h>

#include <csignal>

namespace dv {

inline constexpr int kCloseSignal = SIGUSR2;

// In a new connection process, before its first wait: the notice is armed.
// When the parent has already gone, the notice counts as given.
void close_notice_arm();
// After a change of user or group, which clears the parent-death signal.
void close_notice_rearm();
// Whether a notice has arrived (it may still be pending: the wait takes it).
bool close_notice_given();

// In a listening process that keeps connections: the signal is ignored,
// so that a connection process has it ignored from its fork on until it
// arms the notice, and one that never arms it (KeepAlive off) is not ended
// by it.
void close_notice_ignore();
// In a process that starts listening: the pid its connection processes
// compare their parent with, so that one whose listener ended before it
// armed its notice knows (it may then have a new parent already).
void close_notice_listener(pid_t listener);
// A listening process that stops serving while it goes on running (it hands
// over to a reloaded configuration) gives the notice to each of its
// children but those in `keep` (the processes it supervises). The number
// of processes told.
int close_notice_send_to_children(const int* keep, int keep_count);

enum class idle_result { readable, timed_out, notice, failed };
// Waits until fd has bytes (or an end) to read, at most timeout_ms, taking a
// pending notice.
idle_result wait_for_next_request(int fd, int timeout_ms);

}  // namespace dv

#endif
