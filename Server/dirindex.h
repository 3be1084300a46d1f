// Pieces of the directory listing, shared with the tests.
#ifndef DV_DIRINDEX_H
#define DV_DIRINDEX_H

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

#include "dv_config.h"
#include "handler_answer.h"

namespace dv {

// The answer for a directory whose request path ends with '/': its first
// index file that opens, sent like any file, or else the listing. An index
// file may leave an error page to send; a listing never does.
outcome directory_index(const exchange& ex, const char* path, const char* req_path, dv_config_entry* entry,
                        const char* name, int port);

// Appends the template `add` to out: %s a text, %h an HTML-escaped text,
// %l a text escaped for a link (cm_append_link_escaped), %d an int, %% one
// '%'; '%' before anything else is dropped with that character (and a '%'
// at the very end alone).
void append_template(std::string& out, const char* add, ...);
void append_template_v(std::string& out, const char* add, va_list values);

// The size column: "%d" below 1 KiB, then "%.1fK", "M", "G", "T", and
// empty from 1 PiB on.
std::string size_text(std::uint64_t size);

// The shown name: at most 31 bytes; longer names keep 28 bytes and "...",
// or 27 bytes and ".../" when they end with '/'.
std::string display_name(std::string_view name);

}  // namespace dv

#endif
