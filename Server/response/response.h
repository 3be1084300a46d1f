/* The C response writer: a status, a type and a body from a stream or from
 * memory, as one response. Plain C. */
#ifndef DV_RESPONSE_H
#define DV_RESPONSE_H

#include <stddef.h>
#include <stdio.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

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

#ifdef __cplusplus
}
#endif

#endif
