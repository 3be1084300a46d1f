// The listening role: waiting on the listening sockets, accepting, the
// 503 over a cap, and a connection process forked for every connection.
// Its process reaps them (process_core.h) and gives their places in the
// shared count back. Per connection it writes nothing but its stack, its
// wait set and the shared count (the fork-page rule, HACKING.md).
#ifndef DV_PROCESS_LISTENER_H
#define DV_PROCESS_LISTENER_H

#include <netinet/in.h>
#include <sys/socket.h>

#include "conn_table.h"
#include "process_core.h"

namespace dv_process::loop {

enum class Accepted { one, none, exhausted };

// A peer's address as accept gives it: room for either family and no more,
// so that the accepting function's frame stays small (the listening
// process's stack pages are paid again at every fork).
union peer_address {
    sockaddr any;
    sockaddr_in v4;
    sockaddr_in6 v6;
};

class Listener {
public:
    explicit Listener(Core& core) : core_(core) {}
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Several listening processes wait on one socket; each connection wakes
    // one.
    void listen(bool on);
    bool listening() const { return listening_; }
    // Accepts one connection on listener i and hands it to a new process,
    // or answers it with the 503 page when a cap is reached or forks fail.
    Accepted accept_one(int i);
    // Takes what is already waiting on the sockets before this process
    // stops accepting.
    void drain();

private:
    [[noreturn]] void serve_in_child(int conn, int index, const peer_address& peer);
    dv_conn::Admission admit(const dv_conn::client_key& client, int max_per_client);
    dv_conn::Admission admit_kept(const dv_conn::client_key& client, int max_per_client,
                                  dv_conn::Admission admission);
    bool give_way(const dv_conn::client_key& client, dv_conn::Admission over);

    Core& core_;
    bool listening_ = false;
    Clock::time_point fork_again_at_{};           // after a failed fork
    Clock::time_point none_to_give_way_until_{};  // a look found no slow head
};

}  // namespace dv_process::loop

#endif
