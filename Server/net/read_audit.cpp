// The hook before every read from a client: nothing, unless a test build
// replaces this weak definition.
#include "read_audit.h"

namespace dv {

__attribute__((weak)) void read_audit(int, int) {}

}  // namespace dv
