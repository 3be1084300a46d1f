// Entry point: log to standard error, start up, then serve for ever.
#include <cstdio>

#include "cm_log.h"
#include "server.h"
#include "startup.h"

int main(int argc, char** argv) {
    logfile = stderr;
    const int result = startup(argc, argv);
    if (result != -1) return result;
    dv_server_loop();
    return 0;
}
