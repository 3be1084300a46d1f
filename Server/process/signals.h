// The signals the processes of the server act on. They are blocked and read
// from a signalfd in the loop's wait set, so that a signal never interrupts
// the loop in the middle of its work.
#ifndef DV_SIGNALS_H
#define DV_SIGNALS_H

namespace dv_signals {

enum Event : unsigned {
    kStop = 1u << 1,    // SIGTERM, SIGINT: stop accepting and end
    kReopen = 1u << 2,  // SIGUSR1: reopen the log file
    kReload = 1u << 3,  // SIGHUP: read the configuration anew
    kRetire = 1u << 4,  // SIGQUIT: take what is waiting, then end
};

// Blocks the signals above, remembering the mask the server started with.
// Start-up does this before it says that the server runs, so that a signal
// sent from then on waits for the loop instead of ending the server with
// its default action.
void block();
// Blocks the signals above if that is not done yet, and returns a
// non-blocking signalfd for them, or -1 (after logging) when none can be
// had; they then keep their default actions.
int open();
// The events waiting on fd (drains it).
unsigned take(int fd);
// The ends and stops of child processes: SIGCHLD is blocked and kept for a
// non-blocking signalfd, and the children are reaped with waitpid by the
// process that waits on it. -1 when none can be had: SIGCHLD then waits
// unread, and the children are reaped all the same.
int open_child_ends();
// Takes what waits on fd.
void drain(int fd);

// The signal mask the server started with, for a new connection process
// and before exec.
void restore_mask();

}  // namespace dv_signals

#endif
