// The server's processes after start-up, as one loop whose role changes:
//
// - a listening process waits on the listening sockets and on its signals,
//   accepts, answers 503 itself over a cap, and otherwise forks a connection
//   process, which it reaps when it ends;
// - with ListenProcesses above 1, the first process supervises that many
//   listening processes forked from itself, starting another when one ends;
// - the server's first process also reloads: it starts a new server with the
//   listening sockets (see handover.h) and, once that one serves, lets its
//   own listening processes (or the previous new server) end.
//
// With ListenProcesses 1 and no reload, there is one process, the
// listening one.
#ifndef DV_PROCESS_H
#define DV_PROCESS_H

namespace dv_process {

// Runs until the server is told to end, or waiting fails.
void run();

}  // namespace dv_process

#endif
