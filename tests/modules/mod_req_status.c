/* A request hook that logs who the connection process is, as the kernel
 * says in /proc/self/status, and lets the request go on:
 *
 *     Status...... Uid: 1 1 1 1 Gid: 1 1 1 1 CapInh: 0000000000000000 ...
 *
 * with the lines Uid, Gid, CapInh, CapPrm, CapEff, CapBnd, CapAmb and
 * NoNewPrivs, tabs turned into spaces ("no status" when the file cannot be
 * read, as inside a jail without /proc). */
#include <stdio.h>
#include <string.h>

#include "dv_module.h"

#define LINE_SIZE 256
#define TEXT_SIZE 1024

static const char* const wanted[] = {"Uid:",   "Gid:",   "CapInh:", "CapPrm:",
                                     "CapEff:", "CapBnd:", "CapAmb:", "NoNewPrivs:"};

int mod_init(dv_config* config, dv_tool* tools) {
    (void)config;
    (void)tools;
    return 0;
}

static void append(char* text, const char* line) {
    size_t used = strlen(text);
    size_t i;
    for (i = 0; line[i] != '\0' && line[i] != '\n' && used + 2 < TEXT_SIZE; i++)
        text[used++] = line[i] == '\t' ? ' ' : line[i];
    if (used + 1 < TEXT_SIZE) text[used++] = ' ';
    text[used] = '\0';
}

int mod_request(dv_tool* tools, dv_http_request* req, dv_http_response* res) {
    char line[LINE_SIZE];
    char text[TEXT_SIZE] = "";
    size_t i;
    FILE* status = fopen("/proc/self/status", "r");
    (void)req;
    (void)res;
    if (status == NULL) {
        tools->log("Status", "no status");
        return _DV_MODULE_PASS;
    }
    while (fgets(line, sizeof line, status) != NULL) {
        for (i = 0; i < sizeof wanted / sizeof wanted[0]; i++) {
            if (strncmp(line, wanted[i], strlen(wanted[i])) == 0) append(text, line);
        }
    }
    fclose(status);
    tools->log("Status", "%s", text);
    return _DV_MODULE_PASS;
}
