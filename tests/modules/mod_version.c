/* A module with only an init hook: it extends the server banner and defines
 * a name that the configuration can test. */
#include "dv_module.h"

int mod_init(dv_config* config, dv_tool* tools) {
    (void)config;
    tools->add_version("mod_version/1.0");
    tools->add_define("MOD_VERSION");
    return 0;
}
