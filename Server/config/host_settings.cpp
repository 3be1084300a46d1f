// The per-host settings beside the configuration record, by entry slot.
#include "host_settings.h"

#include <strings.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "access.h"
#include "config_entry.h"
#include "handler_request.h"

namespace dv_host {

namespace {

// Keeps each host's settings in one vector indexed by entry slot, where slot 0 is the root entry.
// Setters go through own(), which grows the vector. Readers never grow it: they take the host's
// value if it has one and otherwise look in slot 0. The pointers and references that readers
// return to stored settings point into the vector, so a later setter or reset() can invalidate
// them.
enum class choice : signed char { unset, off, on };

struct header_section {
    std::string dir;
    header_list headers;
};

constexpr std::array<coding, 2> kCodings = {coding{"br", ".br", "br"}, coding{"gzip", ".gz", "gz"}};

struct settings {
    choice etag = choice::unset;
    // An engaged but empty list counts as set, so it hides the root entry's codings; only nullopt
    // falls through to them.
    std::optional<coding_list> codings;
    std::optional<header_list> own_headers;
    std::vector<header_section> sections;
};

// What the server writes itself and a Header line may not.
constexpr std::array<std::string_view, 6> kServerWritten = {"Content-Length", "Connection", "Transfer-Encoding",
                                                            "Date",           "Server",     "Content-Range"};

// The entry's list for the path, without falling back to another entry.
const header_list* own_list(const settings& s, const char* path) {
    if (path != nullptr) {
        // Runs backwards so that the section created last wins when several cover the path,
        // whatever the lengths of their directories.
        for (auto it = s.sections.rbegin(); it != s.sections.rend(); ++it) {
            if (dv::dir_covers(it->dir.c_str(), path)) return &it->headers;
        }
    }
    return s.own_headers ? &*s.own_headers : nullptr;
}

std::vector<settings> by_slot;

settings& own(const dv_config_entry* entry) {
    const std::size_t slot = dv::entry_slot(entry);
    // Growing can move every element, so a reference from an earlier call must not be kept across
    // this one. Slot 3 on an empty vector creates slots 0 to 3, with 0 to 2 left unset.
    if (by_slot.size() <= slot) by_slot.resize(slot + 1);
    return by_slot[slot];
}

// The entry's own value when it has one, else the root entry's.
template <typename Field>
const Field* deciding(const dv_config_entry* entry, Field settings::*field, bool (*set)(const Field&)) {
    // An explicit off in the host's slot passes is_set and ends the search, so it overrides an on
    // in slot 0.
    const std::size_t slot = dv::entry_slot(entry);
    if (slot < by_slot.size() && set(by_slot[slot].*field)) return &(by_slot[slot].*field);
    if (!by_slot.empty() && set(by_slot[0].*field)) return &(by_slot[0].*field);
    return nullptr;
}

bool is_set(const choice& c) { return c != choice::unset; }

}  // namespace

void set_etag(const dv_config_entry* entry, bool on) { own(entry).etag = on ? choice::on : choice::off; }

bool etag_on(const dv_config_entry* entry) {
    const choice* c = deciding(entry, &settings::etag, is_set);
    return c != nullptr && *c == choice::on;
}

const char* header_refusal(std::string_view name, std::string_view value) {
    if (!dv::is_token(name)) return "Bad header name at line %d";
    for (const std::string_view written : kServerWritten) {
        // Sizes are compared first because a string_view need not end in NUL: "date" is refused,
        // while "Date-X" passes.
        if (written.size() == name.size() && strncasecmp(written.data(), name.data(), name.size()) == 0)
            return "Header written by the server at line %d";
    }
    // The length 3 is explicit because a plain literal would stop at its NUL and leave that byte
    // out of the search.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        return "Bad header value at line %d";
    return nullptr;
}

void add_header(const dv_config_entry* entry, const char* dir, configured_header header) {
    settings& s = own(entry);
    if (dir == nullptr) {
        if (!s.own_headers) s.own_headers.emplace();
        s.own_headers->push_back(std::move(header));
        return;
    }
    // A directory named in a later section again adds to its first one.
    for (header_section& section : s.sections) {
        if (section.dir != dir) continue;
        section.headers.push_back(std::move(header));
        return;
    }
    s.sections.push_back({dir, {}});
    s.sections.back().headers.push_back(std::move(header));
}

const header_list* headers_for(const dv_config_entry* entry, const char* path) {
    const std::size_t slot = dv::entry_slot(entry);
    if (slot < by_slot.size()) {
        // Lists are never merged: the first one found replaces the rest, so a host with any list
        // of its own that applies gets none of the root entry's headers.
        if (const header_list* list = own_list(by_slot[slot], path)) return list;
    }
    if (slot != 0 && !by_slot.empty()) return own_list(by_slot[0], path);
    return nullptr;
}

const coding* find_coding(std::string_view name) {
    for (const coding& c : kCodings) {
        // The length test keeps a mere prefix such as "gz" from matching "gzip".
        if (name.size() == std::strlen(c.name) && strncasecmp(name.data(), c.name, name.size()) == 0) return &c;
    }
    return nullptr;
}

void set_precompressed(const dv_config_entry* entry, coding_list codings) { own(entry).codings = std::move(codings); }

const coding_list& precompressed(const dv_config_entry* entry) {
    // Static, so that the returned reference outlives the call.
    static const coding_list kNone;
    const std::size_t slot = dv::entry_slot(entry);
    if (slot < by_slot.size() && by_slot[slot].codings) return *by_slot[slot].codings;
    if (!by_slot.empty() && by_slot[0].codings) return *by_slot[0].codings;
    return kNone;
}

void reset() { by_slot.clear(); }

}  // namespace dv_host
