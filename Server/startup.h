// Start-up helpers shared with the tests.
#ifndef DV_STARTUP_H
#define DV_STARTUP_H

#include <cstddef>

// Formats "Dorv/<version> (<platform>)<extension>" into out, cut to size - 1
// bytes and always terminated; a null text counts as empty.
void dv_build_signature(char* out, std::size_t size, const char* version, const char* platform,
                        const char* extension);

// Reopens the -l log file onto the descriptor of the log stream, so that a
// rotated file is left alone and every holder of the stream writes to the new
// one; nothing happens when the log is standard error.
void dv_reopen_logfile();

#endif
