// Settings of a host entry that the configuration record has no field for
// (its layout is what modules see): ETag. A virtual host that leaves one
// unset takes the root entry's.
#ifndef DV_HOST_SETTINGS_H
#define DV_HOST_SETTINGS_H

#include "dv_config.h"

namespace dv_host {

// ETag on|off: whether files are sent with an entity tag, and If-None-Match
// and If-Range compare it. Off unless a line says on.
void set_etag(const dv_config_entry* entry, bool on);
bool etag_on(const dv_config_entry* entry);

// Back to the defaults (with the rest of the configuration).
void reset();

}  // namespace dv_host

#endif
