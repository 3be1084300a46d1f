// The builder of the server signature (dv_server, dv_server.h), which
// start-up and the tests use.
#ifndef DV_SIGNATURE_H
#define DV_SIGNATURE_H

#include "dv_server.h"

#include <cstddef>

// Formats "Dorv/<version> (<platform>)<extension>" into out, cut to size - 1
// bytes and always terminated; a null text counts as empty.
void dv_build_signature(char* out, std::size_t size, const char* version, const char* platform, const char* extension);

#endif
