/* A module that refuses its directive ErrorDirective, reporting why through
 * the log tool. Its init fails when the name FAIL_INIT is defined. */
#include <string.h>

#include "dv_module.h"

int mod_init(dv_config* config, dv_tool* tools) {
    int i;
    for (i = 0; config->defined[i] != 0; i++) {
        if (strcmp(config->defined[i], "FAIL_INIT") == 0) {
            tools->log("mod_error", "Refusing to start");
            return 1;
        }
    }
    return 0;
}

int mod_config(dv_tool* tools, char** argv, int argc) {
    if (strcmp(argv[0], "ErrorDirective") != 0) return _DV_CONFIG_NOTME;
    tools->log("mod_error", "ErrorDirective is refused (%d words)", argc);
    return _DV_CONFIG_ERROR;
}
