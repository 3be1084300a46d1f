// The template expander and the per-row texts of the directory listing.
#include "dirindex_text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cm_alloc.h"
#include "cm_string.h"

namespace dv {

namespace {

constexpr std::uint64_t kKibi = 1024;
constexpr std::size_t kNameMax = 31;
// Both cuts fill the limit exactly: 28 bytes and the 3 of "..." make 31, as do the 27 of kDirKeep
// and the 4 of ".../".
constexpr std::size_t kFileKeep = 28;
constexpr std::size_t kDirKeep = 27;
constexpr std::size_t kNumberBufferSize = 64;

// Escaped straight into the page, without a heap copy per value.
void append_escaped(std::string& out, void (*append)(std::string&, std::string_view), const char* text) {
    append(out, text != nullptr ? std::string_view(text) : std::string_view());
}

}  // namespace

// Each %s, %h, %l and %d takes the next value in order, so the values must match the template in
// number and type. The caller still owns `values` and ends it with va_end.
void append_template_v(std::string& out, const char* add, va_list values) {
    if (add == nullptr) return;
    for (const char* p = add; *p != '\0'; ++p) {
        if (*p != '%') {
            // The text up to the next directive goes in as one piece.
            const char* end = std::strchr(p, '%');
            const std::size_t run = end != nullptr ? static_cast<std::size_t>(end - p) : std::strlen(p);
            out.append(p, run);
            // Stops on the last byte of the run, as the loop's ++p makes the final step: in "ab%d"
            // run is 2, p moves to 'b' and the next round starts at '%'.
            p += run - 1;
            continue;
        }
        const char directive = *++p;
        // Leaving here keeps the loop's ++p from stepping past the terminator.
        if (directive == '\0') break;  // a lone '%' at the end adds nothing
        switch (directive) {
        case 's': {
            const char* text = va_arg(values, const char*);
            // A null text adds nothing, but its value has been taken, so later directives stay
            // aligned.
            if (text != nullptr) out += text;
            break;
        }
        case 'h': append_escaped(out, cm_append_html_escaped, va_arg(values, const char*)); break;
        case 'l': append_escaped(out, cm_append_link_escaped, va_arg(values, const char*)); break;
        case 'd': {
            char number[kNumberBufferSize];
            std::snprintf(number, sizeof number, "%d", va_arg(values, int));
            out += number;
            break;
        }
        case '%': out += '%'; break;
        default: break;  // an unknown directive is dropped and takes no value
        }
    }
}

void append_template(std::string& out, const char* add, ...) {
    va_list values;
    va_start(values, add);
    append_template_v(out, add, values);
    va_end(values);
}

std::string size_text(std::uint64_t size) {
    static constexpr const char* kUnits[] = {"K", "M", "G", "T"};
    char text[kNumberBufferSize];
    if (size < kKibi) {
        std::snprintf(text, sizeof text, "%d", static_cast<int>(size));
        return text;
    }
    // `limit` is the first size too big for the current unit and `scaled` the size in that unit;
    // they advance together. 1536 gives "1.5K"; 1048576 fails the K test and gives "1.0M".
    std::uint64_t limit = kKibi * kKibi;
    double scaled = static_cast<double>(size) / static_cast<double>(kKibi);
    for (const char* unit : kUnits) {
        if (size < limit) {
            std::snprintf(text, sizeof text, "%.1f%s", scaled, unit);
            return text;
        }
        limit *= kKibi;
        scaled /= static_cast<double>(kKibi);
    }
    return "";
}

// Both views are valid only as long as the bytes behind `name`.
shown_name display_parts(std::string_view name) {
    if (name.size() <= kNameMax) return {name, {}};
    if (name.back() == '/') return {name.substr(0, kDirKeep), ".../"};
    return {name.substr(0, kFileKeep), "..."};
}

std::string display_name(std::string_view name) {
    const shown_name shown = display_parts(name);
    std::string text(shown.kept);
    text += shown.mark;
    return text;
}

}  // namespace dv

// *str must be null, which counts as empty, or a block that std::free accepts, since it is
// replaced.
void addstring(char** str, const char* add, ...) {
    if (str == nullptr) return;
    va_list values;
    va_start(values, add);
    char* grown = cm_no_throw([&] {
        std::string text = *str != nullptr ? *str : "";
        dv::append_template_v(text, add, values);
        return cm_new_text(text);
    });
    va_end(values);
    // Freed only after the expansion, so `add` and the values may point into the old text.
    std::free(*str);
    *str = grown;
}
