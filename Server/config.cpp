// The configuration record: one static record, filled at start-up and only
// read afterwards. Each connection process works on its own copy.
#include "dv_config.h"

dv_config config;
