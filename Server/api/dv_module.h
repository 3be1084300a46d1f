/* The module interface: hooks, their results and the tool table. Plain C.
 * A module exports mod_init (required), and optionally mod_config and
 * mod_request; it compiles with: cc -shared -fPIC -I Server/api mod.c */
#ifndef DV_MODULE_H
#define DV_MODULE_H

#include <sys/socket.h>
#include <sys/types.h>

#include "dv_config.h"
#include "dv_http.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum DV_MODULE_RETURN {
    _DV_MODULE_PASS = 0,   /* mod_request: not handled; ask the next module */
    _DV_MODULE_STOP = 1,   /* mod_request: handled; the server sends nothing more */
    _DV_MODULE_STOP2 = 2,  /* as _DV_MODULE_STOP */
    _DV_MODULE_ERROR = 3,  /* mod_request: fail with the status in bits 8 to 23 */
    _DV_CONFIG_PARSED = 4, /* mod_config: directive accepted */
    _DV_CONFIG_NOTME = 5,  /* mod_config: not this module's; ask the next */
    _DV_CONFIG_ERROR = 6   /* mod_config: this module's, and wrong */
} DV_MODULE_RETURN;

/* With GCC and Clang, the values passed to tools->log are checked against
 * its format as for printf. */
#if defined(__GNUC__)
#define DV_LOG_FORMAT __attribute__((format(printf, 2, 3)))
#else
#define DV_LOG_FORMAT
#endif

/* Server functions handed to every hook; valid for the call only. */
typedef struct dv_tool {
    void (*log)(const char* name, const char* log, ...) DV_LOG_FORMAT; /* verbose log: %s and %d */
    void (*add_version)(const char* string);                           /* extends the banner */
    void (*add_define)(const char* string);
    void (*delete_define)(const char* string);
} dv_tool;

typedef int (*dv_mod_init_t)(dv_config* config, dv_tool* tools);
typedef int (*dv_mod_config_t)(dv_tool* tools, char** argv, int argc);
typedef int (*dv_mod_request_t)(dv_tool* tools, dv_http_request* req, dv_http_response* res);

/* Loads a module file (a relative path is taken from config.server_root);
 * null when it cannot be loaded. */
void* dv_module_load(const char* path);
/* The address of sym in mod, or null. */
void* dv_module_symbol(void* mod, const char* sym);
/* Runs mod_init; its result, or 1 when the module has none. */
int dv_module_init(void* mod);
/* Appends a blank and string to config.extension. */
void dv_add_version(const char* string);
/* Fills the four slots of tools. */
void dv_init_tools(dv_tool* tools);

/* Where the line that the configuration reader is acting on stands, for a
 * module's mod_init (run by LoadModule) and mod_config: the host entry that
 * the line's host directives change (&config->root outside a virtual-host
 * section, the section's entry inside one; a file included from inside a
 * section starts at the root entry, as for the reader's own directives),
 * and the line's number in its file. Between lines, and once reading is
 * over: the root entry and 0. */
dv_config_entry* dv_config_current(void);
int dv_config_line(void);

/* For mod_request: the host name and port that the request handler chose
 * the host entry with, the Host header split at its first ':' (the port 80
 * without one, the machine's host name and 80 without the header), as they
 * were before any hook ran. dv_vhost_match(*name, *port) gives the entry
 * whose document root and change of root serve the request. Returns 0;
 * outside a request, 1 with *name null and *port 0. *name belongs to the
 * server and stays valid until the request ends. */
int dv_request_host(const char** name, int* port);

/* For mod_request: the socket of the connection that the request came on,
 * for dv_read, dv_write and the writer's functions; -1 outside a request. */
int dv_request_socket(void);

/* For mod_request: the host entry that serves the request, the one that
 * dv_vhost_match gives for dv_request_host's name and port; null outside a
 * request and before the host is chosen. */
dv_config_entry* dv_request_entry(void);

/* The full address of the client that the connection process serves, of
 * either family (AF_INET or AF_INET6, with its port), copied to *address:
 * the peer of the connection or, on a ProxyProtocol port, the client that
 * the trusted balancer names. Returns 0; outside a connection process, or
 * with a null address, 1 with nothing written. dv_permission_allowed keeps
 * its IPv4 sockaddr_in: give it one whose sin_family is AF_INET6 (the rest
 * zero) to have the rules decide for this client of either family. */
int dv_request_client(struct sockaddr_storage* address);

/* For mod_init and mod_config: the host entry `entry` (the root entry or a
 * virtual host of the configuration) is served as user `uid` and group
 * `gid`; `name` names the user in the log and is copied. A server running
 * as root takes that user, with the host's change of root, before it reads
 * any byte of a request for the host; a host without a user of its own
 * takes the root entry's. A later call for the same entry replaces the
 * earlier one. Returns 0; 1 when entry is not a host entry of the
 * configuration, uid or gid is 0, or memory ran out. */
int dv_set_host_user(dv_config_entry* entry, uid_t uid, gid_t gid, const char* name);

#ifdef __cplusplus
}
#endif

#endif
