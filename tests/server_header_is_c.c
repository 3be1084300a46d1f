/* Compiled as strict C99: dv_server.h still declares, in plain C, every
 * server operation that it has always declared. The use below fails when a
 * name is missing; the declarations after it, repeated as they have always
 * read, fail when one has changed. */
#include "dv_server.h"

int server_header_check(void) {
    (void)dv_version;
    (void)dv_platform;
    (void)dv_get_version;
    (void)dv_get_platform;
    (void)dv_server;
    (void)running;
    (void)startup;
    (void)sockets;
    (void)addresses;
    (void)sockcount;
    (void)dv_server_init;
    (void)dv_server_loop;
    (void)close_socket;
    (void)dv_server_pass;
    (void)dv_read;
    (void)dv_write;
    (void)_dv_process_page;
    (void)dv_process_page;
    (void)dv_http_status;
    (void)dv_http_default_error;
    (void)dv_http_error;
    (void)dv_wildcard_match;
    (void)dv_get_mime;
    (void)dv_get_icon;
    (void)dv_get_extension;
    (void)dv_directory_index;
    (void)addstring;
    {
        FILE* out = NULL;
        time_t when = 0;
        size_t size = 0;
        bool yes = true;
        struct sockaddr_in addr;
        (void)out;
        (void)when;
        (void)size;
        (void)yes;
        (void)addr;
    }
    return DV_SERVER_SIGNATURE_SIZE + DV_MAX_SOCKETS;
}

extern const char* dv_version;
extern const char* dv_platform;
const char* dv_get_version(void);
const char* dv_get_platform(void);
extern char dv_server[DV_SERVER_SIGNATURE_SIZE];
extern int running;
int startup(int argc, char** argv);
extern int sockets[DV_MAX_SOCKETS];
extern struct sockaddr_in addresses[DV_MAX_SOCKETS];
extern int sockcount;
int dv_server_init(void);
void dv_server_loop(void);
void close_socket(int sock);
void dv_server_pass(int sock, bool ssl, int port, struct sockaddr_in addr);
size_t dv_read(void* ssl, int s, void* data, size_t len);
size_t dv_write(void* ssl, int s, void* data, size_t len);
void _dv_process_page(void* ssl, int sock, const char* status, const char* type, FILE* f, const unsigned char* doc,
                      size_t size, char** headers, time_t mtime, time_t cmtime);
void dv_process_page(void* ssl, int sock, const char* status, const char* type, FILE* f, const unsigned char* doc,
                     size_t size, time_t mtime, time_t cmtime);
const char* dv_http_status(int code);
char* dv_http_default_error(int code, char* name, int port, dv_config_entry* vhost);
void dv_http_error(void* ssl, int sock, int error, char* name, int port, dv_config_entry* vhost);
int dv_wildcard_match(const char* wildcard, const char* target);
const char* dv_get_mime(const char* ext, dv_config_entry* vhost_entry);
const char* dv_get_icon(const char* mime, dv_config_entry* vhost_entry);
char* dv_get_extension(const char* name);
void dv_directory_index(void* ssl, int sock, const char* path, const char* req_path, dv_config_entry* vhost_entry,
                        const char* name, int port);
void addstring(char** str, const char* add, ...);
