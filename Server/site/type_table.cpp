// The MIME and icon lookups of one host entry, prepared once for a listing.
// The plain lookups walk up to a thousand wildcard patterns per question;
// here a plain pattern is found by binary search and only the few wildcard
// rows are matched one by one.
#include "type_table.h"

#include <algorithm>
#include <cstring>

#include "config_entry.h"
#include "mime.h"

namespace dv {

namespace {

bool is_wild(const char* pattern) { return is_everything(pattern) || std::strpbrk(pattern, "*?") != nullptr; }

}  // namespace

template <typename Row>
type_table::rows type_table::index(const Row* table, int count, char* Row::*pattern, char* Row::*value) {
    rows r;
    r.patterns.resize(static_cast<std::size_t>(count));
    r.values.resize(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const char* p = table[i].*pattern;
        const char* v = table[i].*value;
        if (p == nullptr || v == nullptr) continue;  // such a row never answers
        r.patterns[static_cast<std::size_t>(i)] = p;
        r.values[static_cast<std::size_t>(i)] = v;
        if (is_wild(p)) {
            r.wild.push_back(i);
        } else {
            r.plain.push_back({p, i});
        }
    }
    std::sort(r.plain.begin(), r.plain.end(), [](const rows::plain_row& a, const rows::plain_row& b) {
        return a.text != b.text ? a.text < b.text : a.row < b.row;
    });
    return r;
}

const char* type_table::rows::find(const char* target) const {
    if (asked && last_target == target) return last_answer;
    last_answer = search(target);
    last_target = target;
    asked = true;
    return last_answer;
}

// The value of the last row that applies to target, or null.
const char* type_table::rows::search(const char* target) const {
    int best = -1;
    const std::string_view text(target);
    // The last of the rows with this text has the highest row number.
    const auto after = std::upper_bound(plain.begin(), plain.end(), text,
                                        [](std::string_view t, const plain_row& r) { return t < r.text; });
    if (after != plain.begin() && std::prev(after)->text == text) best = std::prev(after)->row;
    for (auto w = wild.rbegin(); w != wild.rend() && *w > best; ++w) {
        const char* p = patterns[static_cast<std::size_t>(*w)];
        if (pattern_applies(p, target)) {
            best = *w;
            break;
        }
    }
    return best >= 0 ? values[static_cast<std::size_t>(best)] : nullptr;
}

type_table::type_table(dv_config_entry* entry) {
    if (entry == nullptr) entry = &config.root;
    own_tables_ = entry != &config.root;
    const dv_config_entry& root = config.root;
    root_mimes_ =
        index(root.mimes, used_count(root.mime_count, DV_MAX_MIMES), &dv_mime_entry::ext, &dv_mime_entry::mime);
    root_icons_ =
        index(root.icons, used_count(root.icon_count, DV_MAX_ICONS), &dv_icon_entry::mime, &dv_icon_entry::icon);
    if (own_tables_) {
        mimes_ =
            index(entry->mimes, used_count(entry->mime_count, DV_MAX_MIMES), &dv_mime_entry::ext, &dv_mime_entry::mime);
        icons_ = index(entry->icons, used_count(entry->icon_count, DV_MAX_ICONS), &dv_icon_entry::mime,
                       &dv_icon_entry::icon);
    }
}

const char* type_table::mime(const char* ext) const {
    if (ext == nullptr) return kDefaultMime;
    const char* found = own_tables_ ? mimes_.find(ext) : nullptr;
    if (found == nullptr) found = root_mimes_.find(ext);
    return found != nullptr ? found : kDefaultMime;
}

const char* type_table::mime_of_name(const char* name) const { return mime(find_extension(name)); }

const char* type_table::icon(const char* mime) const {
    if (mime == nullptr) return kNoIcon;
    const char* found = own_tables_ ? icons_.find(mime) : nullptr;
    if (found == nullptr) found = root_icons_.find(mime);
    return found != nullptr ? found : kNoIcon;
}

}  // namespace dv
