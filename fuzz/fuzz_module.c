/* A module for the configuration fuzzer: it claims the directives named
 * Fuzz..., and through the tool table defines and removes names, adds to
 * the banner and logs, so that fuzzed files drive the module interface. */
#include <stdlib.h>
#include <string.h>

#include "dv_module.h"

int mod_init(dv_config* config, dv_tool* tools) {
    (void)config;
    tools->add_version("fuzz/1");
    return 0;
}

int mod_config(dv_tool* tools, char** argv, int argc) {
    int i;
    /* The reader promises a word list of argc words ended by a null. */
    if (argc < 1 || argv[0] == NULL || argv[argc] != NULL) abort();
    if (strcmp(argv[0], "FuzzDefine") == 0) {
        for (i = 1; i < argc; ++i) tools->add_define(argv[i]);
        return _DV_CONFIG_PARSED;
    }
    if (strcmp(argv[0], "FuzzUndefine") == 0) {
        for (i = 1; i < argc; ++i) tools->delete_define(argv[i]);
        return _DV_CONFIG_PARSED;
    }
    if (strcmp(argv[0], "FuzzVersion") == 0 && argc > 1) {
        tools->add_version(argv[1]);
        return _DV_CONFIG_PARSED;
    }
    if (strcmp(argv[0], "FuzzLog") == 0 && argc > 1) {
        tools->log("Fuzz", "%s and %d words", argv[1], argc);
        return _DV_CONFIG_PARSED;
    }
    if (strcmp(argv[0], "FuzzError") == 0) return _DV_CONFIG_ERROR;
    return argc % 2 ? _DV_CONFIG_NOTME : 7; /* 7 counts as "not mine" too */
}
