// The module loader, the banner extension, the tool table and the defined
// names that conditional blocks test (modules reach them through the tools).
#include "dv_module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "cm_alloc.h"
#include "cm_log.h"
#include "cm_string.h"

namespace {

// dlopen searches the library path, not the working directory, for a name
// without a slash; "./" keeps such a name under the server root too.
cm_text loader_path(const char* path) {
    if (std::strchr(path, '/') == nullptr) return cm_text(cm_strcat("./", path));
    return cm_text(cm_strdup(path));
}

int define_count() {
    int n = 0;
    while (n < DV_MAX_DEFINES && config.defined[n] != nullptr) n++;
    return n;
}

}  // namespace

void* dv_module_load(const char* path) {
    if (path == nullptr) return nullptr;
    // A relative path is found under the server root; the working directory
    // is the caller's again afterwards.
    cm_text previous(getcwd(nullptr, 0));
    if (config.server_root != nullptr && chdir(config.server_root) != 0) {
        // Not reported: the path is then tried from the current directory.
    }
    void* handle = dlopen(loader_path(path).get(), RTLD_LAZY);
    if (handle == nullptr) cm_log("Module", "Could not load %s", path);
    if (previous != nullptr && chdir(previous.get()) != 0) {
        cm_log("Module", "Could not return to %s", previous.get());
    }
    return handle;
}

void* dv_module_symbol(void* mod, const char* sym) {
    // dlsym with a null handle would search the whole process instead.
    if (mod == nullptr || sym == nullptr) return nullptr;
    return dlsym(mod, sym);
}

int dv_module_init(void* mod) {
    auto hook = reinterpret_cast<dv_mod_init_t>(dv_module_symbol(mod, "mod_init"));
    if (hook == nullptr) {
        cm_log("Module", "Could not init a module");
        return 1;
    }
    dv_tool tools;
    dv_init_tools(&tools);
    return hook(&config, &tools);
}

void dv_add_version(const char* string) {
    char* extended = cm_strcat3(config.extension, " ", string);
    std::free(config.extension);
    config.extension = extended;
}

void dv_init_tools(dv_tool* tools) {
    if (tools == nullptr) return;
    tools->log = cm_log;
    tools->add_version = dv_add_version;
    tools->add_define = dv_add_define;
    tools->delete_define = dv_delete_define;
}

void dv_add_define(const char* string) {
    if (string == nullptr) return;
    const int count = define_count();
    for (int i = 0; i < count; i++) {
        if (std::strcmp(config.defined[i], string) == 0) return;
    }
    if (count == DV_MAX_DEFINES) {
        cm_log("Config", "Too many defined names, %s not defined", string);
        return;
    }
    config.defined[count] = cm_strdup(string);
    config.defined[count + 1] = nullptr;
}

void dv_delete_define(const char* string) {
    if (string == nullptr) return;
    const int count = define_count();
    for (int i = 0; i < count; i++) {
        if (std::strcmp(config.defined[i], string) != 0) continue;
        std::free(config.defined[i]);
        // Later names, the terminating null included, move up one slot.
        std::memmove(&config.defined[i], &config.defined[i + 1], (count - i) * sizeof config.defined[0]);
        return;
    }
}
