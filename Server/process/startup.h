// Start-up's C++ side; startup itself is declared in dv_server.h.
#ifndef DV_STARTUP_H
#define DV_STARTUP_H

#include "dv_server.h"

// Reopens the -l log file onto the descriptor of the log stream, so that a
// rotated file is left alone and every holder of the stream writes to the new
// one; nothing happens when the log is standard error.
void dv_reopen_logfile();

#endif
