// Settings of a host entry that the configuration record has no field for
// (its layout is what modules see): ETag and the Header lines. A virtual
// host that leaves one unset takes the root entry's.
#ifndef DV_HOST_SETTINGS_H
#define DV_HOST_SETTINGS_H

#include <string>
#include <string_view>
#include <vector>

#include "dv_config.h"

namespace dv_host {

// ETag on|off: whether files are sent with an entity tag, and If-None-Match
// and If-Range compare it. Off unless a line says on.
void set_etag(const dv_config_entry* entry, bool on);
bool etag_on(const dv_config_entry* entry);

// Precompressed br gzip: the codings whose siblings (FILE.br, FILE.gz) may
// be sent instead of a file, in the order of preference. None unless a
// line names them.
struct coding {
    const char* name;    // as Accept-Encoding and Content-Encoding write it
    const char* suffix;  // of the sibling's name
    const char* tag;     // added to the entity tag
};
using coding_list = std::vector<coding>;
// The coding of that name ("br", "gzip"), or null.
const coding* find_coding(std::string_view name);
void set_precompressed(const dv_config_entry* entry, coding_list codings);
const coding_list& precompressed(const dv_config_entry* entry);

// One Header line: sent with files, listings and redirects, and with error
// pages too when `always`.
struct configured_header {
    std::string name;
    std::string value;
    bool always = false;
};
using header_list = std::vector<configured_header>;

// Why a Header line cannot be taken, or null when it can: the name must be
// a token and not one of the headers that the server writes itself, the
// value must hold no CR, LF or NUL.
const char* header_refusal(std::string_view name, std::string_view value);

// Adds a Header line to the section of `entry` for directory `dir` (ending
// in "/"), or to the host's own list when `dir` is null.
void add_header(const dv_config_entry* entry, const char* dir, configured_header header);

// The list that applies to the file-system path: the last of the entry's
// directory sections that covers it (as Allow and Deny cover), else the
// entry's own list, else the same of the root entry; null when none does.
// A null path asks for the host's own list.
const header_list* headers_for(const dv_config_entry* entry, const char* path);

// Back to the defaults (with the rest of the configuration).
void reset();

}  // namespace dv_host

#endif
