// The user each host entry is served as: filled while the configuration is
// read (by mod_user, through dv_set_host_user), read by the connection
// process before it reads a request, and checked once at start for hosts
// that a server running as root would serve as root.
#ifndef DV_HOST_USERS_H
#define DV_HOST_USERS_H

#include <sys/types.h>

#include <string>
#include <string_view>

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

// The user of `entry`, which must be the root entry or a virtual-host slot
// of the configuration, and neither uid nor gid root; false otherwise. A
// later call for the same entry replaces the earlier one. Throws
// std::bad_alloc when memory runs out.
bool set_host_user(const dv_config_entry* entry, uid_t uid, gid_t gid, std::string_view name);

// Whether any host entry has a user.
bool any_host_user();

// What a server running as root does with a host that no User applies to:
// without RootServes, serve it as root after a warning at start; with
// RootServes on, serve it as root, as the operator said; with RootServes
// off, refuse to start.
enum class root_serving { warn, on, off };
void set_root_serves(bool on);

// With the server running as root, unless RootServes is on: a forced log
// line for every host entry that would be served as root, naming it ("...
// is served as root" as a warning; "Refusing to serve ... as root" under
// RootServes off, when the result is false).
bool check_root_serving();

// Forgets every user and RootServes, with the rest of the configuration.
void clear_host_users();

}  // namespace dv

#endif
