/* A module that tells where the reader stands when it reaches the module:
 * its init hook defines INIT_LINE_n, and each TestWhere line defines
 * WHERE_host_n, host being the name of the virtual host that the line
 * changes ("root" for the root entry) and n the line's number. */
#include <stdio.h>
#include <string.h>

#include "dv_module.h"

static dv_config* server_config;

static void define_where(dv_tool* tools, const char* what, const dv_config_entry* entry) {
    char name[256];
    const char* host = entry == &server_config->root ? "root" : entry->name;
    if (strcmp(what, "INIT_LINE") == 0)
        snprintf(name, sizeof name, "%s_%d", what, dv_config_line());
    else
        snprintf(name, sizeof name, "%s_%s_%d", what, host != 0 ? host : "?", dv_config_line());
    tools->add_define(name);
}

int mod_init(dv_config* config, dv_tool* tools) {
    server_config = config;
    define_where(tools, "INIT_LINE", dv_config_current());
    return 0;
}

int mod_config(dv_tool* tools, char** argv, int argc) {
    (void)argc;
    if (strcmp(argv[0], "TestWhere") != 0) return _DV_CONFIG_NOTME;
    define_where(tools, "WHERE", dv_config_current());
    return _DV_CONFIG_PARSED;
}
