// The template expander and the per-row texts of the directory listing;
// addstring (dv_server.h) is the expander for C callers.
#ifndef DV_DIRINDEX_TEXT_H
#define DV_DIRINDEX_TEXT_H

#include "dv_server.h"

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

namespace dv {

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
// The same in two pieces, without a copy: the part of name that is kept,
// then "", "..." or ".../".
struct shown_name {
    std::string_view kept;
    std::string_view mark;
};
shown_name display_parts(std::string_view name);

}  // namespace dv

#endif
