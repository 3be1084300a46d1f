// Recent answers of the MIME lookup, for the requests of one connection.
#include "mime_memo.h"

#include "dv_server.h"

namespace dv {

namespace {

const dv_config_entry& host_of(const dv_config_entry* entry) { return entry != nullptr ? *entry : config.root; }

}  // namespace

const char* mime_memo::lookup(const char* ext, dv_config_entry* entry) {
    // Null resolves to the root entry before the search, so both ways of asking about the root
    // share slots.
    const dv_config_entry& host = host_of(entry);
    const int host_rows = host.mime_count;
    const int root_rows = config.root.mime_count;
    for (const slot& s : slots_) {
        // An empty slot's null entry never equals a host's address, so it needs no test of its
        // own.
        if (s.entry != &host || s.host_rows != host_rows || s.root_rows != root_rows) continue;
        if (ext == nullptr ? !s.has_ext : s.has_ext && s.ext == ext) return s.mime;
    }
    const char* mime = dv_get_mime(ext, entry);
    slot& s = slots_[next_];
    // Slots are taken in turn: the ninth new answer replaces the first.
    next_ = (next_ + 1) % kSlots;
    s.entry = &host;
    s.has_ext = ext != nullptr;
    s.ext = ext != nullptr ? ext : "";
    s.host_rows = host_rows;
    s.root_rows = root_rows;
    s.mime = mime;
    return mime;
}

}  // namespace dv
