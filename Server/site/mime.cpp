// MIME type and icon lookups by wildcard pattern, and the extension rule
// that callers apply to a name before asking for its MIME type. Called for
// every served file and twice per listing row, so nothing here allocates
// except dv_get_extension's result.
#include "mime.h"

#include <cstring>

#include "cm_string.h"
#include "config_entry.h"
#include "dv_config.h"

namespace {

constexpr char kEverything[] = "all";
static_assert(sizeof kEverything == 4, "is_everything compares three letters");

// Glob matching of the whole target against the whole pattern: '*' any run
// (the empty run included), '?' one character, anything else itself. When a
// later character fails, only the most recent '*' needs to take one more
// character: an earlier '*' could only absorb what the later one can, so the
// search keeps one resume point and stays linear per pattern position.
bool glob_match(const char* wildcard, const char* target) {
    const char* p = wildcard;
    const char* t = target;
    const char* star = nullptr;    // the last '*' seen
    const char* resume = nullptr;  // where the target resumes when it takes one more
    while (*t != '\0') {
        if (*p == '*') {
            star = p++;
            resume = t;
        } else if (*p != '\0' && (*p == '?' || *p == *t)) {
            ++p;
            ++t;
        } else if (star != nullptr) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (*p == '*') ++p;
    return *p == '\0';
}

// Whether the pattern's first two characters already rule the target out:
// a literal character that differs can never match. Extensions all begin
// with ".", so the second character is what tells most rows apart.
bool starts_differently(const char* pattern, const char* target) {
    constexpr int kLookahead = 2;
    for (int i = 0; i < kLookahead; ++i) {
        const char c = pattern[i];
        if (c == '*' || c == '?') return false;
        if (c != target[i]) return true;
        if (c == '\0') return false;
    }
    return false;
}

// The keyword "all", tested in line without strcmp: this runs for every row
// of a table.
[[gnu::always_inline]] inline bool names_everything(const char* pattern) {
    return pattern[0] == kEverything[0] && pattern[1] == kEverything[1] && pattern[2] == kEverything[2] &&
           pattern[3] == '\0';
}

// The rule of dv::pattern_applies, kept in line in the walk below: most
// rows fail its first tests, and a call per row would cost more than they do.
[[gnu::always_inline]] inline bool applies(const char* pattern, const char* target) {
    if (pattern == nullptr) return false;
    if (names_everything(pattern)) return true;
    return !starts_differently(pattern, target) && glob_match(pattern, target);
}

// The value of the last applying row of a host's table, or null when no row
// applies. The walk runs from the end, so it can stop at the first row that
// applies. Row is dv_mime_entry or dv_icon_entry; Pattern and Value pick its
// two fields.
template <typename Row, typename Pattern, typename Value>
const char* last_applying(const Row* rows, int count, const char* target, Pattern pattern, Value value) {
    for (int i = count - 1; i >= 0; --i) {
        if (rows[i].*value != nullptr && applies(rows[i].*pattern, target)) return rows[i].*value;
    }
    return nullptr;
}

// The host's table first; the root entry's only when none of the host's rows
// applied.
template <typename Lookup>
const char* host_then_root(const dv_config_entry* host, Lookup lookup) {
    if (host == nullptr) host = &config.root;
    if (const char* found = lookup(*host)) return found;
    if (host == &config.root) return nullptr;
    return lookup(config.root);
}

}  // namespace

namespace dv {

const char* find_extension(const char* name) {
    if (name == nullptr) return nullptr;
    for (const char* p = name + std::strlen(name); p != name;) {
        --p;
        if (*p == '/') return nullptr;
        if (*p == '.') return p;
    }
    return nullptr;
}

bool is_everything(const char* pattern) { return names_everything(pattern); }

bool pattern_applies(const char* pattern, const char* target) { return applies(pattern, target); }

}  // namespace dv

extern "C" int dv_wildcard_match(const char* wildcard, const char* target) {
    if (wildcard == nullptr || target == nullptr) return 0;
    return glob_match(wildcard, target) ? 1 : 0;
}

extern "C" const char* dv_get_mime(const char* ext, dv_config_entry* vhost_entry) {
    if (ext == nullptr) return dv::kDefaultMime;
    const char* found = host_then_root(vhost_entry, [ext](const dv_config_entry& e) {
        return last_applying(e.mimes, dv::used_count(e.mime_count, DV_MAX_MIMES), ext, &dv_mime_entry::ext,
                             &dv_mime_entry::mime);
    });
    return found != nullptr ? found : dv::kDefaultMime;
}

extern "C" const char* dv_get_icon(const char* mime, dv_config_entry* vhost_entry) {
    if (mime == nullptr) return dv::kNoIcon;
    const char* found = host_then_root(vhost_entry, [mime](const dv_config_entry& e) {
        return last_applying(e.icons, dv::used_count(e.icon_count, DV_MAX_ICONS), mime, &dv_icon_entry::mime,
                             &dv_icon_entry::icon);
    });
    return found != nullptr ? found : dv::kNoIcon;
}

extern "C" char* dv_get_extension(const char* name) {
    const char* ext = dv::find_extension(name);
    return ext != nullptr ? cm_strdup(ext) : nullptr;
}
