/* The parsed request and the response record that modules see. Plain C. */
#ifndef DV_HTTP_H
#define DV_HTTP_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One parsed request. Every text is a heap block owned by the record until
 * dv_free_request. */
typedef struct dv_http_request {
    char* method;   /* first token of the request line, as sent */
    char* path;     /* cleaned up and percent-decoded; always begins with "/" */
    char* query;    /* text after the first "?", undecoded; null when none */
    char* version;  /* "HTTP/1.1" or "HTTP/1.0" */
    char** headers; /* null-terminated list alternating name and value */
    char* body;     /* reserved; never filled */
} dv_http_request;

/* The response record handed to mod_request. The server only sets
 * _processed to false before the hooks and reads it after them. */
typedef struct dv_http_response {
    char** headers;
    int status;
    bool _processed;
} dv_http_response;

/* Reads one request from sock into *req. 0: parsed; 1: bad request (the
 * caller answers 400); -1: time-out (the caller sends nothing). */
int dv_http_parse(void* ssl, int sock, dv_http_request* req);

/* Frees every field of *req and sets them to null; safe to call again. */
void dv_free_request(dv_http_request* req);

#ifdef __cplusplus
}
#endif

#endif
