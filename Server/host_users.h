// The user each host entry is served as: filled while the configuration is
// read (by mod_user, through dv_set_host_user), read by the connection
// process before it reads a request, and checked once at start for hosts
// that a server running as root would serve as root.
#ifndef DV_HOST_USERS_H
#define DV_HOST_USERS_H

#include <sys/types.h>

#include <string>

#include "dv_config.h"

namespace dv {

struct host_user {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;  // for the log
};

// The user that serves `entry`: its own, else the root entry's; null when
// neither has one.
const host_user* user_for(const dv_config_entry* entry);

// Whether any host entry has a user.
bool any_host_user();

// What a server running as root does with a host that no user applies to
// (RootServes): serve it as root after a warning at start (the default),
// or refuse to start.
void set_root_serves(bool on);

// With the server running as root: a forced log line for every host entry
// that would be served as root, naming it; false under RootServes off when
// there is one, after the line "Refusing to serve ... as root".
bool check_root_serving();

// Forgets every user and RootServes, with the rest of the configuration.
void clear_host_users();

}  // namespace dv

#endif
