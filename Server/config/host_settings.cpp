// The per-host settings beside the configuration record, by entry slot.
#include "host_settings.h"

#include <vector>

#include "config_entry.h"

namespace dv_host {

namespace {

enum class choice : signed char { unset, off, on };

struct settings {
    choice etag = choice::unset;
};

std::vector<settings> by_slot;

settings& own(const dv_config_entry* entry) {
    const std::size_t slot = dv::entry_slot(entry);
    if (by_slot.size() <= slot) by_slot.resize(slot + 1);
    return by_slot[slot];
}

// The entry's own value when it has one, else the root entry's.
template <typename Field>
const Field* deciding(const dv_config_entry* entry, Field settings::*field, bool (*set)(const Field&)) {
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

void reset() { by_slot.clear(); }

}  // namespace dv_host
