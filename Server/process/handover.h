// A reload starts the server anew (the same binary, the same command line)
// and hands it what must outlive the running configuration: the listening
// sockets, so that no connection is refused while the new configuration
// comes up, and the shared count of connection processes. The new server
// reads and checks the configuration by itself; until it says that it is
// ready, nothing of the running server changes.
#ifndef DV_HANDOVER_H
#define DV_HANDOVER_H

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace dv_handover {

// At start-up: the command line and the working directory, to start the
// same server again.
void remember_command_line(int argc, char** argv);

// ---- In a server started by a reload

// Takes the hand-over from the environment (and removes it from there).
bool take_from_environment();
bool active();
// The inherited listening socket bound to address (family, address and
// TCP port), or -1; each is given once.
int take_socket(const sockaddr_storage& address, uint16_t port);
// Closes the inherited sockets that the new configuration does not use.
void close_unused();
// Tells the running server why this one cannot serve.
void report_failure(const char* why);
// Maps the shared count and tells the running server that this one serves,
// handing it the listening sockets. False when the running server is gone.
bool report_ready();

// ---- In the running server

// Starts a new server with the current listening sockets; its answer comes
// on channel. -1 when it could not be started.
pid_t spawn(int& channel);

enum class Answer { pending, ready, failed };
// Reads what the new server said; why holds the reason of a failure.
Answer read_answer(int channel, std::string& why);
// After a ready answer: the new server's listening sockets replace the
// current ones (in sockets and sockcount), to be handed to the next reload.
void take_new_sockets();
// After a ready answer: the new server's ACME settings replace the running
// ones (acme_report.h), and its table of challenge tokens is taken when
// this process had none. True when what the keeper works from changed.
bool take_acme_report();

}  // namespace dv_handover

#endif
