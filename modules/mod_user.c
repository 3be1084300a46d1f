/* mod_user: serves each virtual host as a Unix user (and group) of its own.
 *
 *     LoadModule mod_user.so
 *     User www-data [www-data]        (the root entry and every host without one)
 *     BeginVirtualHost a.example
 *     User alice
 *     EndVirtualHost
 *
 * The server is started as root (it may need to bind a low port and change
 * its root per host). The listening process only accepts. Each User is
 * also handed to the server (dv_set_host_user): a connection process of a
 * server running as root looks at the request head without reading it,
 * finds the host in it, changes root for that host and becomes the host's
 * user before the parser reads a byte, so every module's request hook, this
 * one's and those of modules loaded before it, runs as that user.
 *
 * This module's request hook remains the check for everything else: the
 * host is the one the server chose (it asks for the name and port that the
 * request handler selected it with, dv_request_host, and runs the server's
 * own selection on them, dv_vhost_match), and the process must be exactly
 * that host's user, or become it here (a server that runs as a plain user
 * can serve only the hosts of its own user).
 *
 * User names a user and, optionally, a group (by default the user's own);
 * both are looked up when the configuration is read, so a jailed host
 * needs no user database inside its jail. An unknown name, or a uid or gid
 * of 0, fails start-up with a line-numbered message. A host without a User
 * of its own takes the one outside any section; without either, the host
 * is served as before, with no change of user (a server running as root
 * warns of each such host at start).
 *
 * Per request, where the process is not already exactly the host's user:
 * the supplementary groups are dropped, then the group and then the user
 * are set, and the process checks that root cannot be regained. If any step
 * fails, the request gets the 500 page. A server that already runs as
 * exactly that user and group (real, effective and saved, with no other
 * group) has nothing to give up and serves as it is. */
#define _GNU_SOURCE /* getresuid, getresgid, strdup */

#include <grp.h>
#include <pwd.h>
#include <stdbool.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/types.h>
#include <unistd.h>

#include "dv_module.h"

#define LOG_NAME "User"
#define HTTP_INTERNAL_ERROR 500
#define STATUS_SHIFT 8
#define ROOT_ID 0
#define ROOT_SLOT 0
#define NO_SLOT (-1)
#define HOST_SLOTS (DV_MAX_VHOSTS + 1)
/* Supplementary groups looked at when deciding that the process already
 * has exactly the user's rights; more than this counts as other rights. */
#define MAX_GROUPS_CHECKED 64

#define INTERNAL_ERROR_RESULT ((HTTP_INTERNAL_ERROR << STATUS_SHIFT) | _DV_MODULE_ERROR)

/* The user and group that one host entry is served as. */
typedef struct host_user {
    bool set;
    uid_t uid;
    gid_t gid;
    char* name; /* the user's name, for the log */
} host_user;

static dv_config* server_config;
/* [ROOT_SLOT]: the root entry; [1 + i]: config.vhosts[i]. */
static host_user users[HOST_SLOTS];
static bool any_user;

static void clear_user(host_user* u) {
    free(u->name);
    memset(u, 0, sizeof *u);
}

/* The slot of a host entry of the configuration, or NO_SLOT. */
static int slot_of(const dv_config_entry* entry) {
    if (server_config == NULL || entry == NULL) return NO_SLOT;
    if (entry == &server_config->root) return ROOT_SLOT;
    if (entry >= server_config->vhosts && entry < server_config->vhosts + DV_MAX_VHOSTS)
        return 1 + (int)(entry - server_config->vhosts);
    return NO_SLOT;
}

int mod_init(dv_config* config, dv_tool* tools) {
    int i;
    (void)tools;
    server_config = config;
    /* Only slots that an earlier read filled are cleared: writing the others
     * would turn untouched pages into pages that every fork pays for. */
    for (i = 0; i < HOST_SLOTS; i++) {
        if (users[i].set || users[i].name != NULL) clear_user(&users[i]);
    }
    any_user = false;
    return 0;
}

/* Reads "User name [group]" into *u; false after logging why not. */
static bool read_user(dv_tool* tools, char** argv, int argc, host_user* u) {
    const struct passwd* user;
    const int line = dv_config_line();
    if (argc < 2) {
        tools->log(LOG_NAME, "%s needs a user name at line %d", argv[0], line);
        return false;
    }
    user = getpwnam(argv[1]);
    if (user == NULL) {
        tools->log(LOG_NAME, "%s: unknown user %s at line %d", argv[0], argv[1], line);
        return false;
    }
    if (user->pw_uid == ROOT_ID) {
        tools->log(LOG_NAME, "%s: %s is root, which has nothing to give up, at line %d", argv[0], argv[1], line);
        return false;
    }
    u->uid = user->pw_uid;
    u->gid = user->pw_gid;
    if (argc > 2) {
        const struct group* group = getgrnam(argv[2]);
        if (group == NULL) {
            tools->log(LOG_NAME, "%s: unknown group %s at line %d", argv[0], argv[2], line);
            return false;
        }
        if (group->gr_gid == ROOT_ID) {
            tools->log(LOG_NAME, "%s: %s is the root group at line %d", argv[0], argv[2], line);
            return false;
        }
        u->gid = group->gr_gid;
    } else if (u->gid == ROOT_ID) {
        tools->log(LOG_NAME, "%s: the group of %s is the root group; name another at line %d", argv[0], argv[1], line);
        return false;
    }
    u->name = strdup(argv[1]);
    if (u->name == NULL) {
        tools->log(LOG_NAME, "%s: out of memory at line %d", argv[0], line);
        return false;
    }
    u->set = true;
    return true;
}

int mod_config(dv_tool* tools, char** argv, int argc) {
    host_user u;
    int slot;
    if (strcasecmp(argv[0], "User") != 0) return _DV_CONFIG_NOTME;
    slot = slot_of(dv_config_current());
    if (slot == NO_SLOT) {
        tools->log(LOG_NAME, "%s: not in a host of this configuration at line %d", argv[0], dv_config_line());
        return _DV_CONFIG_ERROR;
    }
    memset(&u, 0, sizeof u);
    if (!read_user(tools, argv, argc, &u)) {
        clear_user(&u);
        return _DV_CONFIG_ERROR;
    }
    if (dv_set_host_user(dv_config_current(), u.uid, u.gid, u.name) != 0) {
        tools->log(LOG_NAME, "%s: out of memory at line %d", argv[0], dv_config_line());
        clear_user(&u);
        return _DV_CONFIG_ERROR;
    }
    /* A later User line for the same host replaces the earlier one. */
    clear_user(&users[slot]);
    users[slot] = u;
    any_user = true;
    return _DV_CONFIG_PARSED;
}

/* Whether the process has exactly these ids and no other group. */
static bool has_only(const host_user* u) {
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    gid_t groups[MAX_GROUPS_CHECKED];
    int count, i;
    if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0) return false;
    if (ruid != u->uid || euid != u->uid || suid != u->uid) return false;
    if (rgid != u->gid || egid != u->gid || sgid != u->gid) return false;
    count = getgroups(MAX_GROUPS_CHECKED, groups);
    if (count < 0) return false;
    for (i = 0; i < count; i++) {
        if (groups[i] != u->gid) return false;
    }
    return true;
}

/* Gives up root for good; the failed step, or NULL when all went well. */
static const char* drop_privileges(const host_user* u) {
    if (setgroups(0, NULL) != 0) return "setgroups failed";
    if (setgid(u->gid) != 0) return "setgid failed";
    if (setuid(u->uid) != 0) return "setuid failed";
    if (setuid(ROOT_ID) == 0 || seteuid(ROOT_ID) == 0) return "root could be regained";
    if (!has_only(u)) return "the ids did not change as asked";
    return NULL;
}

int mod_request(dv_tool* tools, dv_http_request* req, dv_http_response* res) {
    const char* host = NULL;
    int port = 0;
    int slot;
    const host_user* u;
    const char* failed;
    (void)req;
    (void)res;
    if (!any_user) return _DV_MODULE_PASS;
    if (dv_request_host(&host, &port) != 0 || host == NULL) {
        tools->log(LOG_NAME, "No host has been chosen for this request; it is refused");
        return INTERNAL_ERROR_RESULT;
    }
    slot = slot_of(dv_vhost_match(host, port));
    if (slot == NO_SLOT) {
        tools->log(LOG_NAME, "The host %s is not in the configuration; the request is refused", host);
        return INTERNAL_ERROR_RESULT;
    }
    u = users[slot].set ? &users[slot] : &users[ROOT_SLOT];
    if (!u->set) return _DV_MODULE_PASS; /* no User for this host, nor outside the sections */
    if (has_only(u)) {
        tools->log(LOG_NAME, "Serving %s as %s, which the server already is", host, u->name);
        return _DV_MODULE_PASS;
    }
    failed = drop_privileges(u);
    if (failed != NULL) {
        tools->log(LOG_NAME, "Could not serve %s as %s: %s", host, u->name, failed);
        return INTERNAL_ERROR_RESULT;
    }
    tools->log(LOG_NAME, "Serving %s as %s (uid %d, gid %d)", host, u->name, (int)u->uid, (int)u->gid);
    return _DV_MODULE_PASS;
}
