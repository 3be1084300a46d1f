/* Start-up: the command line, the configuration, the listeners, the
 * signature and the signals. Plain C. */
#ifndef DV_STARTUP_H
#define DV_STARTUP_H

#ifdef __cplusplus
extern "C" {
#endif

/* The connection loop runs while this is non-zero. */
extern int running;
/* -1: run the connection loop; otherwise the exit status. */
int startup(int argc, char** argv);

#ifdef __cplusplus
}

// Reopens the -l log file onto the descriptor of the log stream, so that a
// rotated file is left alone and every holder of the stream writes to the new
// one; nothing happens when the log is standard error.
void dv_reopen_logfile();
#endif

#endif
