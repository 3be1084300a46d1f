/* A module that is asked about every unknown directive and claims none.
 * Being asked defines NOTME_ASKED, so a test can see the order of calls. */
#include "dv_module.h"

int mod_init(dv_config* config, dv_tool* tools) {
    (void)config;
    (void)tools;
    return 0;
}

int mod_config(dv_tool* tools, char** argv, int argc) {
    (void)argv;
    (void)argc;
    tools->add_define("NOTME_ASKED");
    return _DV_CONFIG_NOTME;
}
