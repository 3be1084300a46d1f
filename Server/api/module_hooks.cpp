// The hooks of each loaded module, by its place in config.modules.
#include "module_hooks.h"

#include "dv_config.h"

namespace dv {

namespace {

// Written while the configuration is read, before any fork: one small
// table, not a page for every request.
struct slot {
    void* handle = nullptr;
    module_hooks hooks{nullptr, nullptr};
};
slot g_slots[DV_MAX_MODULES];

}  // namespace

const module_hooks& hooks_of(int i) {
    slot& s = g_slots[i];
    void* handle = config.modules[i];
    if (s.handle != handle) {
        s.hooks.config = reinterpret_cast<dv_mod_config_t>(dv_module_symbol(handle, "mod_config"));
        s.hooks.request = reinterpret_cast<dv_mod_request_t>(dv_module_symbol(handle, "mod_request"));
        s.handle = handle;
    }
    return s.hooks;
}

}  // namespace dv
