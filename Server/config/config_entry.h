// Reading a host entry: how much of each of its tables is in use, and the
// HidePort setting that a virtual host leaves to the root entry.
#ifndef DV_CONFIG_ENTRY_H
#define DV_CONFIG_ENTRY_H

#include <algorithm>
#include <cstddef>

#include "dv_config.h"

namespace dv {

// The values of dv_config_entry::hideport that the configuration gives.
inline constexpr int kPortShown = 0;
inline constexpr int kPortHidden = 1;
inline constexpr int kHidePortInherited = -1;  // a virtual host: the root entry's

// The used part of a table: its count, never below 0 nor above the table's
// capacity, whatever a module may have written there.
inline int used_count(int count, int capacity) { return std::clamp(count, 0, capacity); }

// The place of a host entry in tables kept beside the configuration
// record: 0 for the root entry (and null), 1 + its index for a virtual host.
inline std::size_t entry_slot(const dv_config_entry* entry) {
    if (entry == nullptr || entry == &config.root) return 0;
    return static_cast<std::size_t>(entry - config.vhosts) + 1;
}

// The hideport value that decides for the host entry: its own, or the root
// entry's when it has kHidePortInherited or there is no entry (null).
int deciding_hideport(const dv_config_entry* entry);

}  // namespace dv

#endif
