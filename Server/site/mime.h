/* MIME type and icon lookups by wildcard pattern, and the extension rule
 * that callers apply to a name before asking for its MIME type. Plain C,
 * but for the rules that the listing's prepared tables share. */
#ifndef DV_MIME_H
#define DV_MIME_H

#include "dv_config.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the whole target matches the whole pattern: '*' any run, '?' one
 * character, anything else itself; 0 otherwise or when either is null. */
int dv_wildcard_match(const char* wildcard, const char* target);
/* The type of the last MIME row of the host entry (null: the root entry)
 * whose pattern, or "all", applies to ext; else the root entry's rows;
 * else "application/octet-stream", also for a null ext. */
const char* dv_get_mime(const char* ext, dv_config_entry* vhost_entry);
/* The same for the icon rows and a MIME type; the empty text when none. */
const char* dv_get_icon(const char* mime, dv_config_entry* vhost_entry);
/* The extension of name: a heap text from its last "." to the end, or null
 * when there is no "." or a "/" follows the last one. The caller frees it. */
char* dv_get_extension(const char* name);

#ifdef __cplusplus
}

namespace dv {

// The answers when no row applies.
inline constexpr char kDefaultMime[] = "application/octet-stream";
inline constexpr char kNoIcon[] = "";

// Where the extension of name starts (its last "."), or null: the rule of
// dv_get_extension, without a copy.
const char* find_extension(const char* name);

// Whether a pattern is the keyword "all", which applies to everything.
bool is_everything(const char* pattern);

// Whether a row's pattern applies to target: "all", or a wildcard match; a
// null pattern never does.
bool pattern_applies(const char* pattern, const char* target);

}  // namespace dv
#endif

#endif
