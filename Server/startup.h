// Start-up helpers shared with the tests.
#ifndef DV_STARTUP_H
#define DV_STARTUP_H

#include <cstddef>

// Formats "Dorv/<version> (<platform>)<extension>" into out, cut to size - 1
// bytes and always terminated; a null text counts as empty.
void dv_build_signature(char* out, std::size_t size, const char* version, const char* platform,
                        const char* extension);

#endif
