/* The server signature, sent in every Server header and shown on error and
 * index pages. Plain C, but for the builder that start-up and the tests use. */
#ifndef DV_SIGNATURE_H
#define DV_SIGNATURE_H

#ifdef __cplusplus
extern "C" {
#endif

#define DV_SERVER_SIGNATURE_SIZE 2048

/* "Dorv/<version> (<platform>)<extension>", filled once at start-up. */
extern char dv_server[DV_SERVER_SIGNATURE_SIZE];

#ifdef __cplusplus
}

#include <cstddef>

// Formats "Dorv/<version> (<platform>)<extension>" into out, cut to size - 1
// bytes and always terminated; a null text counts as empty.
void dv_build_signature(char* out, std::size_t size, const char* version, const char* platform, const char* extension);
#endif

#endif
