// The hooks of the loaded modules, looked up once per module instead of at
// every request and every configuration line.
#ifndef DV_MODULE_HOOKS_H
#define DV_MODULE_HOOKS_H

#include "dv_module.h"

namespace dv {

struct module_hooks {
    dv_mod_config_t config;    // null: the module takes no directives
    dv_mod_request_t request;  // null: the module is not offered requests
};

// The hooks of config.modules[i] (0 <= i < config.module_count). Looked up
// when LoadModule loads the module, or else on the first question; a slot
// that holds another handle since is looked up again.
const module_hooks& hooks_of(int i);

}  // namespace dv

#endif
