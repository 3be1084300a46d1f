// The hook before every read from a client: nothing, unless a test build
// replaces this weak definition.
#include "read_audit.h"

extern "C" __attribute__((weak)) void dv_read_audit(int, int) {}
