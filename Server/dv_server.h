/* Server operations: start-up, listeners, responses, the request handler,
 * the directory index and the MIME and icon lookups. */
#ifndef DV_SERVER_H
#define DV_SERVER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdio.h>
#include <time.h>
#include <netinet/in.h>

#include "dv_config.h"
#include "dv_http.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DV_SERVER_SIGNATURE_SIZE 2048
#define DV_MAX_SOCKETS 1024

/* Identity */
extern const char* dv_version;  /* "2.03C" */
extern const char* dv_platform; /* "Cygwin" */
const char* dv_get_version(void);
const char* dv_get_platform(void);

/* Start-up: the signature sent in every Server header, the run flag. */
extern char dv_server[DV_SERVER_SIGNATURE_SIZE];
extern int running;
/* -1: run the connection loop; otherwise the exit status. */
int startup(int argc, char** argv);

/* Listeners and the connection loop. */
extern int sockets[DV_MAX_SOCKETS];
extern struct sockaddr_in addresses[DV_MAX_SOCKETS];
extern int sockcount;
int dv_server_init(void);
void dv_server_loop(void);
void close_socket(int sock);

/* The request handler: serves one connection and closes it. */
void dv_server_pass(int sock, bool ssl, int port, struct sockaddr_in addr);

/* Transport and response writer. */
size_t dv_read(void* ssl, int s, void* data, size_t len);
size_t dv_write(void* ssl, int s, void* data, size_t len);
void _dv_process_page(void* ssl, int sock, const char* status, const char* type, FILE* f,
                      const unsigned char* doc, size_t size, char** headers, time_t mtime,
                      time_t cmtime);
void dv_process_page(void* ssl, int sock, const char* status, const char* type, FILE* f,
                     const unsigned char* doc, size_t size, time_t mtime, time_t cmtime);
const char* dv_http_status(int code);
char* dv_http_default_error(int code, char* name, int port, dv_config_entry* vhost);
void dv_http_error(void* ssl, int sock, int error, char* name, int port, dv_config_entry* vhost);

/* MIME type and icon lookup. */
int dv_wildcard_match(const char* wildcard, const char* target);
const char* dv_get_mime(const char* ext, dv_config_entry* vhost_entry);
const char* dv_get_icon(const char* mime, dv_config_entry* vhost_entry);
/* The extension of name: a heap text from its last "." to the end, or null
 * when there is no "." or a "/" follows the last one. The caller frees it. */
char* dv_get_extension(const char* name);

/* Directory index: an index file or a generated listing for a directory
 * whose request path ends with "/". */
void dv_directory_index(void* ssl, int sock, const char* path, const char* req_path,
                        dv_config_entry* vhost_entry, const char* name, int port);
/* The listing's template expander: %s text, %h HTML-escaped text, %l text
 * escaped for a link (every byte but letters, digits and "-._~/" as %HH),
 * %d int, %% a percent sign. */
void addstring(char** str, const char* add, ...);

#ifdef __cplusplus
}
#endif

#endif
