/* mod_user: serves every request as an unprivileged user.
 *
 *     LoadModule mod_user.so
 *     User www-data [www-data]
 *
 * The server is started as root (it may need to bind a low port and change
 * its root per host); each connection process then gives up root before the
 * request is mapped onto the file system, after the change of root. User
 * names a user and, optionally, a group (by default the user's own); both
 * are looked up when the configuration is read, so the change of root
 * needs no user database. An unknown name, or root itself, fails start-up.
 *
 * Per request: the supplementary groups are dropped, then the group and
 * then the user are set, and the process checks that root cannot be
 * regained. If any step fails, the request gets the 500 page. A server that
 * already runs as exactly that user and group, not as root, has nothing to
 * give up and serves as it is. */
#define _POSIX_C_SOURCE 200809L
#define _DEFAULT_SOURCE

#include <grp.h>
#include <pwd.h>
#include <stdbool.h>
#include <strings.h>
#include <sys/types.h>
#include <unistd.h>

#include "dv_module.h"

#define LOG_NAME "User"
#define HTTP_INTERNAL_ERROR 500
#define STATUS_SHIFT 8
#define ROOT_ID 0

static bool configured;
static uid_t user_id;
static gid_t group_id;

int mod_init(dv_config* config, dv_tool* tools)
{
    (void)config;
    (void)tools;
    return 0;
}

int mod_config(dv_tool* tools, char** argv, int argc)
{
    const struct passwd* user;
    if (strcasecmp(argv[0], "User") != 0)
        return _DV_CONFIG_NOTME;
    if (argc < 2) {
        tools->log(LOG_NAME, "%s needs a user name", argv[0]);
        return _DV_CONFIG_ERROR;
    }
    user = getpwnam(argv[1]);
    if (user == NULL) {
        tools->log(LOG_NAME, "%s: unknown user %s", argv[0], argv[1]);
        return _DV_CONFIG_ERROR;
    }
    if (user->pw_uid == ROOT_ID) {
        tools->log(LOG_NAME, "%s: %s is root, which has nothing to give up", argv[0], argv[1]);
        return _DV_CONFIG_ERROR;
    }
    user_id = user->pw_uid;
    group_id = user->pw_gid;
    if (argc > 2) {
        const struct group* group = getgrnam(argv[2]);
        if (group == NULL) {
            tools->log(LOG_NAME, "%s: unknown group %s", argv[0], argv[2]);
            return _DV_CONFIG_ERROR;
        }
        if (group->gr_gid == ROOT_ID) {
            tools->log(LOG_NAME, "%s: %s is the root group", argv[0], argv[2]);
            return _DV_CONFIG_ERROR;
        }
        group_id = group->gr_gid;
    }
    configured = true;
    return _DV_CONFIG_PARSED;
}

static bool already_unprivileged(void)
{
    return geteuid() != ROOT_ID && getuid() == user_id && geteuid() == user_id &&
           getgid() == group_id && getegid() == group_id;
}

/* Gives up root for good; false when any step failed. */
static bool drop_privileges(dv_tool* tools)
{
    if (setgroups(0, NULL) != 0) {
        tools->log(LOG_NAME, "setgroups failed");
        return false;
    }
    if (setgid(group_id) != 0 || getgid() != group_id || getegid() != group_id) {
        tools->log(LOG_NAME, "setgid failed");
        return false;
    }
    if (setuid(user_id) != 0 || getuid() != user_id || geteuid() != user_id) {
        tools->log(LOG_NAME, "setuid failed");
        return false;
    }
    if (setuid(ROOT_ID) == 0 || seteuid(ROOT_ID) == 0) {
        tools->log(LOG_NAME, "root could be regained");
        return false;
    }
    return true;
}

int mod_request(dv_tool* tools, dv_http_request* req, dv_http_response* res)
{
    (void)req;
    (void)res;
    if (!configured || already_unprivileged())
        return _DV_MODULE_PASS;
    if (!drop_privileges(tools))
        return (HTTP_INTERNAL_ERROR << STATUS_SHIFT) | _DV_MODULE_ERROR;
    return _DV_MODULE_PASS;
}
