// The rules that the MIME and icon lookups (dv_server.h) share with the
// listing's prepared tables.
#ifndef DV_MIME_H
#define DV_MIME_H

#include "dv_server.h"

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
