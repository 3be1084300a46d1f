// The table of host users and the start-up check of hosts served as root.
#include "host_users.h"

#include <unistd.h>

#include <string_view>
#include <utility>
#include <vector>

#include "cm_log.h"
#include "config_entry.h"

namespace {

// Maps host entries to the users that serve them, in a list of pairs keyed by the entry's address
// in the configuration. Lookups try the entry itself and then the root entry, and the start-up
// check uses the same lookup to find hosts left without a user. Refilling the configuration
// therefore needs clear_host_users() first, or old users would stay attached to reused slots.
constexpr uid_t kRootId = 0;

// A few entries at most in the usual configuration: a list, kept small so
// that the listening process writes few pages that each fork copies.
std::vector<std::pair<const dv_config_entry*, dv::host_user>> users;
dv::root_serving root_serves = dv::root_serving::warn;

bool is_host_entry(const dv_config_entry* entry) {
    return entry == &config.root || (entry >= config.vhosts && entry < config.vhosts + DV_MAX_VHOSTS);
}

// The result points into the list, so it holds only until the next set_host_user() or
// clear_host_users().
const dv::host_user* own_user(const dv_config_entry* entry) {
    for (const auto& [e, u] : users) {
        if (e == entry) return &u;
    }
    return nullptr;
}

// How a warning names a host: as its section does.
std::string entry_name(const dv_config_entry& entry) {
    if (&entry == &config.root) return "the main host (every request that no virtual host takes)";
    std::string name = entry.name != nullptr ? entry.name : "";
    // A port of -1 adds nothing; port 8080 turns "a.test" into "a.test:8080".
    if (entry.port != -1) name.append(1, ':').append(std::to_string(entry.port));
    return name;
}

}  // namespace

namespace dv {

const host_user* user_for(const dv_config_entry* entry) {
    if (const host_user* own = own_user(entry); own != nullptr) return own;
    return own_user(&config.root);
}

bool any_host_user() { return !users.empty(); }

void set_root_serves(bool on) { root_serves = on ? root_serving::on : root_serving::off; }

bool check_root_serving() {
    if (geteuid() != kRootId || root_serves == root_serving::on) return true;
    const bool refuse = root_serves == root_serving::off;
    bool refused = false;
    auto check = [&](const dv_config_entry& entry) {
        // A user on the root entry covers every host through the fallback, so then nothing is
        // logged.
        if (user_for(&entry) != nullptr) return;
        std::string line = refuse ? "Refusing to serve " : "Warning: ";
        line.append(entry_name(entry));
        line.append(refuse ? " as root: no User applies to it (RootServes off)"
                           : " is served as root: no User applies to it");
        cm_force_log(line.c_str());
        // Recorded instead of returned at once, so that one start logs every host concerned.
        refused = refuse;
    };
    check(config.root);
    const int count = used_count(config.vhost_count, DV_MAX_VHOSTS);
    for (int i = 0; i < count; ++i) check(config.vhosts[i]);
    return !refused;
}

void clear_host_users() {
    // Swapping with an empty temporary gives the memory back, which clear() would not.
    if (!users.empty()) std::vector<std::pair<const dv_config_entry*, host_user>>().swap(users);
    root_serves = root_serving::warn;
}

bool set_host_user(const dv_config_entry* entry, uid_t uid, gid_t gid, std::string_view name) {
    if (!is_host_entry(entry) || uid == kRootId || gid == kRootId) return false;
    // Built before the list is touched, so running out of memory here leaves the earlier user in
    // place.
    host_user u{uid, gid, std::string(name)};
    for (auto& [e, old] : users) {
        if (e == entry) {
            // Replacing in place keeps one pair per entry, which own_user() relies on by taking
            // the first match.
            old = std::move(u);
            return true;
        }
    }
    users.emplace_back(entry, std::move(u));
    return true;
}

}  // namespace dv
