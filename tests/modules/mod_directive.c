/* A module that claims two directives (any letter case): TestDirective,
 * whose arguments become defined names so that a test can see what arrived,
 * and TestUndefine, whose arguments are removed from the defined names. A
 * word count that disagrees with the word list is refused. */
#include <ctype.h>

#include "dv_module.h"

static int same_nocase(const char* a, const char* b) {
    while (*a != '\0' && tolower((unsigned char)*a) == tolower((unsigned char)*b)) {
        a++;
        b++;
    }
    return *a == '\0' && *b == '\0';
}

int mod_init(dv_config* config, dv_tool* tools) {
    (void)config;
    (void)tools;
    return 0;
}

int mod_config(dv_tool* tools, char** argv, int argc) {
    void (*apply)(const char*);
    int i;
    if (same_nocase(argv[0], "TestDirective")) {
        apply = tools->add_define;
    } else if (same_nocase(argv[0], "TestUndefine")) {
        apply = tools->delete_define;
    } else {
        return _DV_CONFIG_NOTME;
    }
    for (i = 1; i < argc; i++) {
        if (argv[i] == 0) return _DV_CONFIG_ERROR;
    }
    if (argv[argc] != 0) return _DV_CONFIG_ERROR;
    for (i = 1; i < argc; i++) apply(argv[i]);
    return _DV_CONFIG_PARSED;
}
