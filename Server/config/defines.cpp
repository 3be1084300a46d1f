// The defined names: a null-terminated list in the configuration record,
// changed by the reader and, through the tools, by modules.
#include "defines.h"

#include <cstdlib>
#include <cstring>

#include "cm_log.h"
#include "cm_string.h"
#include "dv_config.h"

namespace dv {

int define_count() {
    int n = 0;
    while (n < DV_MAX_DEFINES && config.defined[n] != nullptr) n++;
    return n;
}

bool is_defined(const char* name) {
    const int count = define_count();
    for (int i = 0; i < count; i++) {
        if (std::strcmp(config.defined[i], name) == 0) return true;
    }
    return false;
}

}  // namespace dv

void dv_add_define(const char* string) {
    if (string == nullptr) return;
    if (dv::is_defined(string)) return;
    const int count = dv::define_count();
    if (count == DV_MAX_DEFINES) {
        cm_log("Config", "Too many defined names, %s not defined", string);
        return;
    }
    config.defined[count] = cm_strdup(string);
    config.defined[count + 1] = nullptr;
}

void dv_delete_define(const char* string) {
    if (string == nullptr) return;
    const int count = dv::define_count();
    for (int i = 0; i < count; i++) {
        if (std::strcmp(config.defined[i], string) != 0) continue;
        std::free(config.defined[i]);
        // Later names, the terminating null included, move up one slot.
        std::memmove(&config.defined[i], &config.defined[i + 1], (count - i) * sizeof config.defined[0]);
        return;
    }
}
