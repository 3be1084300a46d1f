/* A module without the required init hook; loading it must fail. */
#include "dv_module.h"

int mod_config(dv_tool* tools, char** argv, int argc) {
    (void)tools;
    (void)argv;
    (void)argc;
    return _DV_CONFIG_PARSED;
}
