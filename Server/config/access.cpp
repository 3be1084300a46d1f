// The two queries every request makes on the configuration: which host entry
// serves it, and whether the Allow and Deny rules let a path be served.
#include "dv_config.h"

#include <cstring>

#include "config_entry.h"
#include "dv_http.h"

namespace {

constexpr char kEveryone[] = "all";

// Steps through a text as if every run of "/" in it were a single "/".
class collapsed_cursor {
public:
    explicit collapsed_cursor(const char* text) : p_(text) {}
    char peek() const { return *p_; }
    void next() {
        if (*p_ != '/') {
            ++p_;
            return;
        }
        while (*p_ == '/') ++p_;
    }

private:
    const char* p_;
};

// A rule covers its directory, everything below it, and the directory named
// without its trailing "/". Comparisons are byte for byte and paths are not
// otherwise normalised, but a run of "/" counts as one on both sides: the
// request path may keep a "//" that percent-decoding made ("/%2fprivate/"),
// and that must not lead around a rule for "/private/".
bool covers(const char* dir, const char* path) {
    collapsed_cursor d(dir), p(path);
    for (; d.peek() != '\0'; d.next(), p.next()) {
        if (p.peek() == d.peek()) continue;
        if (p.peek() != '\0') return false;
        d.next();
        return d.peek() == '\0';  // the path lacks only the rule's last character
    }
    return true;
}

struct decision {
    bool found = false;
    bool allowed = false;
};

// The last covering "all" rule decides; a covering rule with any other word
// only marks the path as covered.
decision decide(const dv_config_entry& entry, const char* path) {
    decision d;
    const int count = dv::used_count(entry.dir_count, DV_MAX_DIRS);
    for (int i = 0; i < count; ++i) {
        const dv_dir_entry& rule = entry.dirs[i];
        if (rule.dir == nullptr || !covers(rule.dir, path)) continue;
        d.found = true;
        if (rule.name != nullptr && std::strcmp(rule.name, kEveryone) == 0) d.allowed = rule.type == DV_DIR_ALLOW;
    }
    return d;
}

}  // namespace

// The first virtual host, in declaration order, with this exact name and
// either no port or this port; the root entry when none has.
extern "C" dv_config_entry* dv_vhost_match(const char* name, int port) {
    if (name == nullptr) return &config.root;
    const int count = dv::used_count(config.vhost_count, DV_MAX_VHOSTS);
    for (int i = 0; i < count; ++i) {
        dv_config_entry& host = config.vhosts[i];
        if (host.name != nullptr && std::strcmp(host.name, name) == 0 && (host.port == -1 || host.port == port))
            return &host;
    }
    return &config.root;
}

// A virtual host's rules shadow the root entry's for every path they cover;
// a path that no "all" rule covers is refused. The client address and the
// request take no part in the decision.
extern "C" bool dv_permission_allowed(const char* path, struct sockaddr_in /*addr*/, dv_http_request /*req*/,
                                      dv_config_entry* vhost) {
    if (path == nullptr) return false;
    const dv_config_entry* entry = vhost != nullptr ? vhost : &config.root;
    decision d = decide(*entry, path);
    if (!d.found && entry != &config.root) d = decide(config.root, path);
    return d.allowed;
}
