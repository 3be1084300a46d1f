// The module loader, the banner extension and the tool table.
#include "dv_module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "cm_alloc.h"
#include "cm_log.h"
#include "cm_string.h"
#include "dv_config.h"

namespace {

// dlopen searches the library path, not the working directory, for a name
// without a slash; "./" keeps such a name under the server root too.
cm_text loader_path(const char* path) {
    if (std::strchr(path, '/') == nullptr) return cm_text(cm_strcat("./", path));
    return cm_text(cm_strdup(path));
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
