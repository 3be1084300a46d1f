/* The server's operations in plain C: identity, start-up, listeners, the
 * request handler, the transport pair, the response writer and error pages,
 * the MIME and icon lookups and the directory index. Installed beside the
 * module headers: a module may call any of these from its hooks. It
 * compiles with: cc -shared -fPIC -I Server/api mod.c */
#ifndef DV_SERVER_H
#define DV_SERVER_H

#include <netinet/in.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdio.h>
#include <time.h>

#include "dv_config.h"
#include "dv_http.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- The identity of the server: its version and the platform it names. */

extern const char* dv_version;  /* "2.03C" */
extern const char* dv_platform; /* "Cygwin" */
const char* dv_get_version(void);
const char* dv_get_platform(void);

/* ---- The signature, sent in every Server header and shown on error and
 * index pages. */

#define DV_SERVER_SIGNATURE_SIZE 2048

/* "Dorv/<version> (<platform>)<extension>", filled once at start-up. */
extern char dv_server[DV_SERVER_SIGNATURE_SIZE];

/* ---- Start-up: the command line, the configuration, the listeners, the
 * signature and the signals. */

/* 1 while the connection loop may run; the loop ends at its next turn once
 * this is 0, and sets it to 0 when it has ended. */
extern int running;
/* -1: run the connection loop; otherwise the exit status. */
int startup(int argc, char** argv);

/* ---- The listening sockets and the connection loop. */

#define DV_MAX_SOCKETS 1024

/* One slot per configured port, in the order of the port list. */
extern int sockets[DV_MAX_SOCKETS];
extern struct sockaddr_in addresses[DV_MAX_SOCKETS];
extern int sockcount;
/* Opens a listening socket for every configured port. 0, or 1 after logging
 * why one could not be opened. */
int dv_server_init(void);
/* What dv_server_init checks before it opens anything: 0, or 1 after
 * logging why the ports cannot be served. */
int dv_server_check(void);
/* Accepts connections while `running`, each in a process of its own;
 * `running` is 0 when it returns. */
void dv_server_loop(void);
void close_socket(int sock);

/* ---- The request handler. */

/* Serves one connection: reads its request, answers it and closes it. */
void dv_server_pass(int sock, bool ssl, int port, struct sockaddr_in addr);

/* ---- The transport pair: every byte read from or written to a client by the
 * parser and by modules. The ssl handle is ignored; there is no secure
 * transport. */

/* recv and send on s; what they return, as a size (so -1 becomes SIZE_MAX).
 * A write to a peer that has gone raises no SIGPIPE. */
size_t dv_read(void* ssl, int s, void* data, size_t len);
size_t dv_write(void* ssl, int s, void* data, size_t len);

/* ---- The response writer: a status, a type and a body from a stream or from
 * memory, as one response. */

/* Sends status (the whole text, "200 OK"), type (null: no Content-Type) and
 * size bytes of f, or else of doc, with the name/value pairs of the
 * null-terminated list headers after the standard ones. mtime is the body's
 * time and cmtime the request's If-Modified-Since (0: none): when the body
 * is not newer, a 304 goes out instead. On a socket that answers a HEAD
 * request, the head goes out alone. */
void _dv_process_page(void* ssl, int sock, const char* status, const char* type, FILE* f, const unsigned char* doc,
                      size_t size, char** headers, time_t mtime, time_t cmtime);
/* The same without extra headers. */
void dv_process_page(void* ssl, int sock, const char* status, const char* type, FILE* f, const unsigned char* doc,
                     size_t size, time_t mtime, time_t cmtime);

/* ---- Status texts and the built-in error page. */

/* The status text of code ("404 Not Found"); "400 Bad Request" for a code
 * without a text of its own. */
const char* dv_http_status(int code);
/* The HTML error page for code, naming the host name and, unless the host
 * entry hides it, port. A heap text the caller frees; null when out of
 * memory. */
char* dv_http_default_error(int code, char* name, int port, dv_config_entry* vhost);
/* Sends that page as the response on sock. */
void dv_http_error(void* ssl, int sock, int error, char* name, int port, dv_config_entry* vhost);

/* ---- MIME type and icon lookups by wildcard pattern, and the extension rule
 * that callers apply to a name before asking for its MIME type. */

/* 1 when the whole target matches the whole pattern: '*' any run, '?' one
 * character, anything else itself; 0 otherwise or when either is null. */
int dv_wildcard_match(const char* wildcard, const char* target);
/* The type of the last MIME row of the host entry (null: the root entry)
 * whose pattern, or "all", applies to ext; else the root entry's rows;
 * else "application/octet-stream", also for a null ext. */
const char* dv_get_mime(const char* ext, dv_config_entry* vhost_entry);
/* The same for the icon rows and a MIME type; the empty text when none. */
const char* dv_get_icon(const char* mime, dv_config_entry* vhost_entry);
/* The extension of name: a heap text from its last "." to the end, or null
 * when there is no "." or a "/" follows the last one. The caller frees it. */
char* dv_get_extension(const char* name);

/* ---- The answer for a directory whose request path ends with "/": an index
 * file or a generated listing. */

/* Sends on sock the first index file of the host entry's list that opens
 * and that the access rules allow, or else the listing of path; name and
 * port are the host that the page names. */
void dv_directory_index(void* ssl, int sock, const char* path, const char* req_path, dv_config_entry* vhost_entry,
                        const char* name, int port);

/* ---- The listing's template expander. */

/* The listing's template expander: appends add, with its values filled in,
 * to the heap text *str (null counts as empty), which it replaces. %s text,
 * %h HTML-escaped text, %l text escaped for a link (every byte but letters,
 * digits and "-._~/" as %HH), %d int, %% a percent sign. */
void addstring(char** str, const char* add, ...);

#ifdef __cplusplus
}
#endif

#endif
