/* mod_alias: serves a part of the URL space from another place under the
 * document root.
 *
 *     LoadModule mod_alias.so
 *     Alias /manual/ /docs/manual/
 *
 * A request path that begins with PREFIX has that beginning replaced by
 * TARGET before the server maps it onto the document root, so /manual/a.html
 * is served from DOCUMENT_ROOT/docs/manual/a.html. A PREFIX without a final
 * "/" matches only whole path segments: Alias /img /images rewrites /img and
 * /img/a.png, not /imgx. A run of "/" in the path or the prefix counts as
 * one. The first Alias whose prefix matches wins. Both
 * texts must begin with "/"; the access rules apply to the rewritten path.
 * The access log shows the path as the client sent it. */
#define _POSIX_C_SOURCE 200809L

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "dv_module.h"

#define LOG_NAME "Alias"
#define HTTP_INTERNAL_ERROR 500
#define STATUS_SHIFT 8

typedef struct alias {
    char* prefix;
    char* target;
} alias;

static alias* aliases;
static int alias_count;

static char* copy_text(const char* text) {
    size_t len = strlen(text) + 1;
    char* copy = malloc(len);
    if (copy != NULL) memcpy(copy, text, len);
    return copy;
}

/* Steps over one character of text, or over a whole run of '/'. */
static const char* next_char(const char* text) {
    if (*text != '/') return text + 1;
    while (*text == '/') ++text;
    return text;
}

/* The length of the part of path that prefix replaces, or 0 when it does
 * not apply. A run of '/' counts as one on both sides, as in the server's
 * access rules, so "//manual/" (which decoding "%2f" can leave) is aliased
 * like "/manual/" and the place it shadows stays out of reach. */
static size_t matched_length(const char* prefix, const char* path) {
    const char* p = prefix;
    const char* t = path;
    char last = '\0';
    while (*p != '\0') {
        if (*t != *p) return 0;
        last = *p;
        p = next_char(p);
        t = next_char(t);
    }
    if (last == '/' || *t == '\0' || *t == '/') return (size_t)(t - path);
    return 0;
}

static int add_alias(const char* prefix, const char* target) {
    alias* grown = realloc(aliases, (size_t)(alias_count + 1) * sizeof *aliases);
    char* p;
    char* t;
    if (grown == NULL) return 1;
    aliases = grown;
    p = copy_text(prefix);
    t = copy_text(target);
    if (p == NULL || t == NULL) {
        free(p);
        free(t);
        return 1;
    }
    aliases[alias_count].prefix = p;
    aliases[alias_count].target = t;
    ++alias_count;
    return 0;
}

int mod_init(dv_config* config, dv_tool* tools) {
    (void)config;
    (void)tools;
    return 0;
}

int mod_config(dv_tool* tools, char** argv, int argc) {
    if (strcasecmp(argv[0], "Alias") != 0) return _DV_CONFIG_NOTME;
    if (argc < 3) {
        tools->log(LOG_NAME, "%s needs a prefix and a target", argv[0]);
        return _DV_CONFIG_ERROR;
    }
    if (argv[1][0] != '/' || argv[2][0] != '/') {
        tools->log(LOG_NAME, "%s %s %s: both paths must begin with /", argv[0], argv[1], argv[2]);
        return _DV_CONFIG_ERROR;
    }
    if (add_alias(argv[1], argv[2]) != 0) {
        tools->log(LOG_NAME, "Out of memory for %s", argv[1]);
        return _DV_CONFIG_ERROR;
    }
    return _DV_CONFIG_PARSED;
}

int mod_request(dv_tool* tools, dv_http_request* req, dv_http_response* res) {
    int i;
    (void)res;
    if (req->path == NULL) return _DV_MODULE_PASS;
    for (i = 0; i < alias_count; ++i) {
        size_t cut = matched_length(aliases[i].prefix, req->path);
        size_t target_len;
        size_t rest_len;
        char* rewritten;
        if (cut == 0) continue;
        target_len = strlen(aliases[i].target);
        rest_len = strlen(req->path + cut);
        rewritten = malloc(target_len + rest_len + 1);
        if (rewritten == NULL) return (HTTP_INTERNAL_ERROR << STATUS_SHIFT) | _DV_MODULE_ERROR;
        memcpy(rewritten, aliases[i].target, target_len);
        memcpy(rewritten + target_len, req->path + cut, rest_len + 1);
        tools->log(LOG_NAME, "%s is served as %s", req->path, rewritten);
        free(req->path);
        req->path = rewritten;
        return _DV_MODULE_PASS;
    }
    return _DV_MODULE_PASS;
}
