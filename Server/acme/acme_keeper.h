// The keeper of the ACME storage: a process of the first process's, forked
// before the first listening process, that stays root and does three
// things for the ACME client (dorv-acme), which it starts as an
// unprivileged user and talks to over a socket pair (acme_wire.h):
//
// - it reads and writes the storage directory (0700, files 0600), so the
//   account key and the certificates' keys are in no other process's
//   memory than the keeper's and the client's;
// - it puts the challenge tokens in the shared table that the connection
//   processes answer from (acme_tokens.h);
// - when new certificates are stored, it asks the first process for a
//   reload (SIGHUP): the new server reads them from the storage, serves the
//   new connections with them, and the running connections end as they
//   would, on the old ones.
//
// The keeper never talks to the CA and parses nothing the CA sent; it
// ends with the first process (SIGTERM, also when a reload changed what is
// asked for: a new keeper then starts with the new settings), and the
// client with the keeper. SIGUSR1 reopens the log.
#ifndef DV_ACME_KEEPER_H
#define DV_ACME_KEEPER_H

#include <sys/types.h>

#include <chrono>
#include <functional>

namespace dv_acme {

// In the first process: starts the keeper when some host asks for a
// certificate by ACME, and gives its pid (-1: none). in_child runs in the
// keeper first, to close what the first process holds that the keeper must
// not (its wait set, signal descriptors, watched processes' pidfds).
pid_t start_keeper(const std::function<void()>& in_child = {});
// How long after the keeper has ended it is started again.
std::chrono::seconds keeper_restart_delay();

}  // namespace dv_acme

#endif
