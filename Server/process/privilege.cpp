// Taking the host's user before the first read, and giving up root for good.
#include "privilege.h"

#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "cm_log.h"
#include "hello_peek.h"
#include "host_users.h"
#include "preread.h"

namespace dv {

namespace {

constexpr uid_t kRootId = 0;
// Capability numbers are tried up to this one; the kernel's last one ends
// the loop before it.
constexpr int kMaxCapability = 63;
constexpr int kCapabilityWords = 2;  // _LINUX_CAPABILITY_U32S_3

// The host whose user this connection process took, once it has.
std::optional<taken_identity> held;

bool capabilities(__user_cap_data_struct (&data)[kCapabilityWords]) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(SYS_capget, &header, data) == 0;
}

bool no_capability_left() {
    __user_cap_data_struct data[kCapabilityWords]{};
    if (!capabilities(data)) return false;
    for (const auto& d : data) {
        if (d.effective != 0 || d.permitted != 0 || d.inheritable != 0) return false;
    }
    return true;
}

bool ids_are(uid_t uid, gid_t gid) {
    uid_t ruid = kRootId, euid = kRootId, suid = kRootId;
    gid_t rgid = kRootId, egid = kRootId, sgid = kRootId;
    if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0) return false;
    return ruid == uid && euid == uid && suid == uid && rgid == gid && egid == gid && sgid == gid;
}

std::uint64_t bit(int cap) { return std::uint64_t{1} << cap; }

std::uint64_t permitted_of(const __user_cap_data_struct (&data)[kCapabilityWords]) {
    return std::uint64_t{data[0].permitted} | (std::uint64_t{data[1].permitted} << 32);
}

// Drops every capability not in `kept` from the bounding set; false when
// one could not be dropped (without CAP_SETPCAP none can). A capability
// already out of it costs nothing.
bool lower_bounding_set(std::uint64_t kept) {
    for (int cap = 0; cap <= kMaxCapability; ++cap) {
        const int in_set = prctl(PR_CAPBSET_READ, cap, 0, 0, 0);
        if (in_set < 0) break;  // past the kernel's last capability
        if (in_set == 1 && (kept & bit(cap)) == 0 && prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return false;
    }
    return true;
}

// The permitted and effective sets become `sets`, the inheritable one
// empty.
bool set_capabilities(std::uint64_t sets) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[kCapabilityWords]{};
    for (int word = 0; word < kCapabilityWords; ++word) {
        const auto bits = static_cast<std::uint32_t>(sets >> (32 * word));
        data[word].effective = bits;
        data[word].permitted = bits;
    }
    return syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

const char* drop_to(uid_t uid, gid_t gid) {
    if (setgroups(0, nullptr) != 0) return "setgroups failed";
    if (setresgid(gid, gid, gid) != 0) return "setgid failed";
    // The bounding set can only be lowered while CAP_SETPCAP is still held;
    // where it cannot be (EPERM, for every capability alike), the sets below
    // are empty all the same.
    (void)lower_bounding_set(0);
    (void)prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);  // EINVAL before Linux 4.3: none to clear
    if (setresuid(uid, uid, uid) != 0) return "setuid failed";
    // Leaving root empties the permitted and effective sets; the inheritable
    // one is emptied here.
    if (!set_capabilities(0)) return "the capabilities could not be cleared";
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return "no_new_privs could not be set";
    if (setresuid(kRootId, kRootId, kRootId) == 0) return "root could be regained";
    if (!ids_are(uid, gid)) return "the ids did not change as asked";
    if (!no_capability_left()) return "a capability is left";
    return nullptr;
}

const char* keep_only_capabilities(std::initializer_list<int> kept) {
    std::uint64_t mask = 0;
    for (const int cap : kept) {
        if (cap >= 0 && cap <= kMaxCapability) mask |= bit(cap);
    }
    // None is gained: what is not permitted now stays out.
    __user_cap_data_struct before[kCapabilityWords]{};
    if (!capabilities(before)) return "the capabilities could not be read";
    mask &= permitted_of(before);
    if (!lower_bounding_set(mask)) return "the bounding set could not be lowered";
    (void)prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);  // EINVAL before Linux 4.3: none to clear
    if (!set_capabilities(mask)) return "the capabilities could not be lowered";
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return "no_new_privs could not be set";
    __user_cap_data_struct now[kCapabilityWords]{};
    if (!capabilities(now)) return "the capabilities could not be read";
    if ((permitted_of(now) & ~mask) != 0 || now[0].inheritable != 0 || now[1].inheritable != 0) {
        return "a capability is left";
    }
    return nullptr;
}

outcome change_root(const char* path) {
    if (chdir(path) != 0) {
        cm_log("Server", "chdir() failed, cannot chroot");
        return {500};
    }
    if (chroot(".") != 0) {
        // Serving on would read the document root outside the jail.
        cm_log("Server", "chroot() failed");
        return {500};
    }
    cm_log("Server", "Chroot successful");
    return outcome::pass();
}

taken_identity take_host_identity(connection& conn) {
    // A later request of the same connection process is bound to the host
    // whose user the process became: it can become no other.
    if (held) return *held;
    taken_identity taken;
    if (geteuid() != kRootId || !any_host_user()) return taken;
    // A TLS port: the ClientHello's server name, as the handshake will
    // choose its certificate; else the head's Host.
    const bool tls = conn.slot().ssl;
    head_scanner head;
    dv_tls::hello_scanner hello;
    const preread seen = peek_head(conn.transport(), tls ? static_cast<peek_scanner&>(hello) : head);
    if (seen == preread::timed_out) {
        cm_log("HTTP", "Timeout, disconnecting");
        taken.result = taken_identity::state::timed_out;
        return taken;
    }
    if (tls && seen == preread::complete && !hello.server_name().empty()) {
        taken.chosen = {hello.server_name(), conn.slot().port};
        taken.entry = dv_vhost_match(taken.chosen.host.c_str(), taken.chosen.port);
    } else if (!tls && seen == preread::complete && head.host_lines() <= 1) {
        // As the request handler chooses: the Host value, or the machine's
        // name and port 80 without one.
        taken.chosen = split_host(head.host_lines() == 1 ? std::string_view(head.host())
                                                         : std::string_view(config.hostname));
        taken.entry = dv_vhost_match(taken.chosen.host.c_str(), taken.chosen.port);
    } else {
        // A head the parser refuses (or whose Host cannot be foreseen, or
        // with two Host lines), and a TLS client without a server name (or
        // with a hello the handshake refuses), are served as the root entry.
        taken.chosen = {config.hostname, conn.slot().port};
        taken.entry = &config.root;
    }
    const host_user* user = user_for(taken.entry);
    if (user == nullptr) return taken;  // served as root, as the start-up warning said

    const char* jail = taken.entry->chroot_path != nullptr ? taken.entry->chroot_path : config.root.chroot_path;
    if (jail != nullptr) taken.jail = change_root(jail);
    const char* host = taken.chosen.host.c_str();
    if (const char* failed = drop_to(user->uid, user->gid); failed != nullptr) {
        cm_log("Server", "Could not serve %s as %s: %s", host, user->name.c_str(), failed);
        taken.result = taken_identity::state::failed;
        return taken;
    }
    cm_log("Server", "Serving %s as %s (uid %d, gid %d)", host, user->name.c_str(), static_cast<int>(user->uid),
           static_cast<int>(user->gid));
    taken.result = taken_identity::state::switched;
    held = taken;
    return taken;
}

}  // namespace dv
