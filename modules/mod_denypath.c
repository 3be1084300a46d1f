/* mod_denypath: refuses requests whose path matches a pattern, e.g.
 *
 *     LoadModule mod_denypath.so
 *     DenyPath *~ *.bak
 *
 * (a pattern such as /.git/ followed by a star hides a whole directory).
 * DenyPath takes one or more patterns and may be given several times. A
 * pattern is matched against the whole request path (decoded and cleaned
 * up, without the query), case-sensitively: '*' stands for any run of
 * characters, '/' included, and '?' for exactly one character. A run of
 * '/' counts as one '/' in the path and in the pattern, as in the server's
 * own access rules: decoding "%2f" can leave "//" in the path, and that must
 * not lead around a pattern such as /.git/ followed by a star. A matching
 * request gets the 403 page. */
#define _POSIX_C_SOURCE 200809L

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "dv_module.h"

#define LOG_NAME "DenyPath"
#define HTTP_FORBIDDEN 403
#define HTTP_INTERNAL_ERROR 500
#define STATUS_SHIFT 8

static char** patterns;
static int pattern_count;

/* Whether the whole of text matches the whole of pattern. Backtracks only
 * to the last '*', so the cost stays linear in the pattern times the text. */
static int match(const char* pattern, const char* text) {
    const char* star = NULL;
    const char* resume = NULL;
    while (*text != '\0') {
        if (*pattern == '*') {
            star = pattern++;
            resume = text;
        } else if (*pattern == '?' || *pattern == *text) {
            ++pattern;
            ++text;
        } else if (star != NULL) {
            pattern = star + 1;
            text = ++resume;
        } else {
            return 0;
        }
    }
    while (*pattern == '*') ++pattern;
    return *pattern == '\0';
}

/* A new copy of text in which every run of '/' is a single '/'; NULL when
 * out of memory. */
static char* collapsed_copy(const char* text) {
    char* copy = malloc(strlen(text) + 1);
    char* out = copy;
    if (copy == NULL) return NULL;
    for (; *text != '\0'; ++text) {
        if (*text == '/' && out != copy && out[-1] == '/') continue;
        *out++ = *text;
    }
    *out = '\0';
    return copy;
}

static int add_pattern(const char* pattern) {
    char* copy = collapsed_copy(pattern);
    char** grown = realloc(patterns, (size_t)(pattern_count + 1) * sizeof *patterns);
    if (copy == NULL || grown == NULL) {
        free(copy);
        if (grown != NULL) patterns = grown;
        return 1;
    }
    patterns = grown;
    patterns[pattern_count++] = copy;
    return 0;
}

int mod_init(dv_config* config, dv_tool* tools) {
    (void)config;
    (void)tools;
    return 0;
}

int mod_config(dv_tool* tools, char** argv, int argc) {
    int i;
    if (strcasecmp(argv[0], "DenyPath") != 0) return _DV_CONFIG_NOTME;
    if (argc < 2) {
        tools->log(LOG_NAME, "%s needs at least one pattern", argv[0]);
        return _DV_CONFIG_ERROR;
    }
    for (i = 1; i < argc; ++i) {
        if (add_pattern(argv[i]) != 0) {
            tools->log(LOG_NAME, "Out of memory for the pattern %s", argv[i]);
            return _DV_CONFIG_ERROR;
        }
    }
    return _DV_CONFIG_PARSED;
}

int mod_request(dv_tool* tools, dv_http_request* req, dv_http_response* res) {
    int i;
    int refused = 0;
    char* path;
    (void)res;
    if (req->path == NULL || pattern_count == 0) return _DV_MODULE_PASS;
    path = collapsed_copy(req->path);
    if (path == NULL) return (HTTP_INTERNAL_ERROR << STATUS_SHIFT) | _DV_MODULE_ERROR;
    for (i = 0; i < pattern_count && !refused; ++i) {
        if (match(patterns[i], path)) {
            tools->log(LOG_NAME, "%s matches %s: refused", req->path, patterns[i]);
            refused = 1;
        }
    }
    free(path);
    return refused ? (HTTP_FORBIDDEN << STATUS_SHIFT) | _DV_MODULE_ERROR : _DV_MODULE_PASS;
}
