// The identity of the server: its version and the platform it names.
#include "dv_server.h"

const char* dv_version = "2.03C";
const char* dv_platform = "Cygwin";

const char* dv_get_version(void) { return dv_version; }
const char* dv_get_platform(void) { return dv_platform; }
