// What a host entry leaves unset is the root entry's.
#include "config_entry.h"

namespace dv {

int deciding_hideport(const dv_config_entry* entry) {
    if (entry != nullptr && entry->hideport != kHidePortInherited) return entry->hideport;
    return config.root.hideport;
}

}  // namespace dv
