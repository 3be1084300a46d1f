// The host entry a connection process is bound to once it has changed its
// root or given up its user for one request: the files of every other host
// are then out of its reach or out of its rights, so a later request on the
// same connection may be served only for that entry. A process that has
// changed neither serves any host.
#ifndef DV_HOST_BINDING_H
#define DV_HOST_BINDING_H

#include "dv_config.h"

namespace dv {

class host_binding {
public:
    // Whether a request for entry can be served by this process.
    bool allows(const dv_config_entry* entry) const { return bound_ == nullptr || bound_ == entry; }
    // After a request for entry: whether it changed the process's root or
    // identity. The first entry that did so binds the process.
    void note(const dv_config_entry* entry, bool changed) {
        if (changed && bound_ == nullptr) bound_ = entry;
    }
    bool bound() const { return bound_ != nullptr; }

private:
    const dv_config_entry* bound_ = nullptr;
};

}  // namespace dv

#endif
