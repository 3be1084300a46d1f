/* The configuration record and the queries on it. Plain C. */
#ifndef DV_CONFIG_H
#define DV_CONFIG_H

#include <netinet/in.h>
#include <stdbool.h>
#include <stdint.h>

#include "dv_http.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DV_MAX_PORTS 1024   /* ports; the port list has one more slot, the end marker */
#define DV_MAX_DEFINES 1024 /* defined names; the list has one more slot for the null */
#define DV_MAX_VHOSTS 1024
#define DV_MAX_MODULES 1024
#define DV_MAX_DIRS 1024 /* Allow/Deny rules per host */
#define DV_MAX_MIMES 1024
#define DV_MAX_ICONS 1024
#define DV_MAX_INDEXES 1024
#define DV_MAX_READMES 8
#define DV_HOSTNAME_MAX 1024
#define DV_PORT_EMPTY UINT64_MAX /* an empty port slot; ends the list */

typedef enum DV_DIR_TYPE { DV_DIR_ALLOW = 0, DV_DIR_DENY = 1 } DV_DIR_TYPE;

/* One access rule. */
typedef struct dv_dir_entry {
    char* name; /* the word given to Allow or Deny; only "all" decides */
    char* dir;  /* the covered directory, always ending in "/" */
    int type;   /* a DV_DIR_TYPE */
} dv_dir_entry;

/* One MIME mapping: extension pattern (or "all") to type. */
typedef struct dv_mime_entry {
    char* ext;
    char* mime;
} dv_mime_entry;

/* One icon mapping: MIME pattern (or "all") to icon address. */
typedef struct dv_icon_entry {
    char* mime;
    char* icon;
} dv_icon_entry;

/* One host's settings: the root entry or a virtual host. */
typedef struct dv_config_entry {
    char* name;   /* virtual host name without port; null in the root entry */
    int port;     /* -1: any port */
    char* root;   /* document root; null: none; "" is the file-system root */
    int hideport; /* 1 hide, 0 show, -1 (virtual hosts) take the root's */
    dv_dir_entry dirs[DV_MAX_DIRS];
    int dir_count;
    dv_mime_entry mimes[DV_MAX_MIMES];
    int mime_count;
    dv_icon_entry icons[DV_MAX_ICONS];
    int icon_count;
    char* indexes[DV_MAX_INDEXES];
    int index_count; /* 0 in a virtual host: use the root entry's */
    char* readmes[DV_MAX_READMES];
    int readme_count;  /* 0 in a virtual host: use the root entry's */
    char* chroot_path; /* null in a virtual host: take the root entry's */
} dv_config_entry;

/* The whole configuration: one static record, written only at start-up. */
typedef struct dv_config {
    uint64_t ports[DV_MAX_PORTS + 1]; /* low 32 bits: port; bit 32: ssl flag */
    char hostname[DV_HOSTNAME_MAX + 1];
    char* defined[DV_MAX_DEFINES + 1];
    dv_config_entry root;
    dv_config_entry vhosts[DV_MAX_VHOSTS];
    void* modules[DV_MAX_MODULES];
    int module_count;
    int vhost_count;
    char* server_admin;
    char* server_root;
    char* extension; /* banner suffix built by dv_add_version; null when none */
} dv_config;

extern dv_config config;

/* Gives every field its default. Texts left by an earlier read are freed, so
 * it may be called again (tests, fuzzing). */
void dv_config_init(void);

/* Reads a configuration file into config. 0 on success, 1 on failure. */
int dv_config_read(const char* path);

/* Adds a defined name unless present; removes one if present. */
void dv_add_define(const char* string);
void dv_delete_define(const char* string);

/* The entry that serves host name on port; the root entry when no virtual
 * host matches. Never null. */
dv_config_entry* dv_vhost_match(const char* name, int port);

/* Whether the file-system path may be served for the host entry. */
bool dv_permission_allowed(const char* path, struct sockaddr_in addr, dv_http_request req, dv_config_entry* vhost);

#ifdef __cplusplus
}
#endif

#endif
