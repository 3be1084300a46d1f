// The connection process's one step before it reads a request: with the
// server running as root and a User for the host, it looks at the head
// without taking it (preread.h), picks the host entry as the request
// handler will, changes root into the host's jail and becomes the host's
// user for good, with no capability left. Everything that interprets the
// request (the parser, the hooks, the answer) then runs as that user.
#ifndef DV_PRIVILEGE_H
#define DV_PRIVILEGE_H

#include <sys/types.h>

#include <initializer_list>

#include "connection.h"
#include "dv_config.h"
#include "handler_answer.h"
#include "handler_request.h"

namespace dv {

struct taken_identity {
    enum class state {
        unchanged,  // not root, no User anywhere, or a host served as root: nothing was done
        switched,   // the process is the host's user now
        timed_out,  // the head did not arrive within its bounds; nothing was answered
        failed,     // the user could not be taken; the request must get the 500 page unread
    };
    state result = state::unchanged;
    // switched and failed: the host entry that the first reading chose, and
    // the name and port it was chosen with.
    dv_config_entry* entry = nullptr;
    host_port chosen{};
    // switched: the result of the host's change of root, done already (the
    // 500 page when the directory could not be entered).
    outcome jail = outcome::pass();
};

// Once a process has taken a host's user, every later call (a later
// request on the same connection) answers the same, `switched` with that
// host's entry and jail, without looking at the head: its requests must
// select that host, or they are refused.
taken_identity take_host_identity(connection& conn);

// Becomes uid and gid for good: no supplementary group, no capability in
// any set, none to gain by exec. The failed step, or null. Also for the
// processes other than connection processes that must not be root.
const char* drop_to(uid_t uid, gid_t gid);

// Stays root's user id but keeps only the capabilities in `kept` (numbers
// below 64) that it has, in the permitted, effective and bounding sets
// (lowering the bounding set needs CAP_SETPCAP), with nothing
// inheritable or ambient and none to gain by exec. The failed step, or
// null. For the keeper of the ACME storage, which owns its files as root
// and needs only to start its client as another user.
const char* keep_only_capabilities(std::initializer_list<int> kept);

// Changes the working directory and then the root into `path`, with the
// log lines of the request handler: `pass`, or the 500 page when either
// fails.
outcome change_root(const char* path);

}  // namespace dv

#endif
