// The two queries every request makes on the configuration: which host entry
// serves it, and whether the Allow and Deny rules let a path be served.
#include "access.h"

#include <netinet/in.h>

#include <cstring>
#include <vector>

#include "cm_slashes.h"
#include "config_entry.h"
#include "dv_config.h"
#include "dv_http.h"
#include "host_name.h"
#include "net_address.h"

namespace {

constexpr char kEveryone[] = "all";

// Steps through a text as if every run of "/" in it were a single "/".
class collapsed_cursor {
public:
    explicit collapsed_cursor(const char* text) : p_(text) {}
    char peek() const { return *p_; }
    void next() { p_ = cm_after_slash_run(p_, nullptr); }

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

// A rule's word as read once, when the reader took the rule, so that no
// request reads an address again: for the rule whose word is `word`.
struct compiled_rule {
    const char* word = nullptr;
    dv::rule_word kind = dv::rule_word::other;
    dv::address_prefix prefix;
};

// Per host entry (dv::entry_slot), per rule.
std::vector<std::vector<compiled_rule>> compiled;

// The compiled rule i of entry, if it is still the rule it was made from.
const compiled_rule* compiled_for(const dv_config_entry& entry, int i) {
    const std::size_t slot = dv::entry_slot(&entry);
    if (slot >= compiled.size()) return nullptr;
    const std::vector<compiled_rule>& rules = compiled[slot];
    if (static_cast<std::size_t>(i) >= rules.size()) return nullptr;
    const compiled_rule& rule = rules[static_cast<std::size_t>(i)];
    return rule.word != nullptr && rule.word == entry.dirs[i].name ? &rule : nullptr;
}

// Whether a covering rule's word decides for this client: "all" always,
// an address or prefix for the clients inside it, any other word never.
bool decides(const dv_config_entry& entry, int i, const sockaddr_storage& client) {
    if (const compiled_rule* rule = compiled_for(entry, i)) {
        if (rule->kind == dv::rule_word::everyone) return true;
        return rule->kind == dv::rule_word::address && dv::prefix_contains(rule->prefix, client);
    }
    const char* word = entry.dirs[i].name;
    if (word == nullptr) return false;
    if (std::strcmp(word, kEveryone) == 0) return true;
    const auto prefix = dv::parse_prefix(word);
    return prefix && dv::prefix_contains(*prefix, client);
}

// The last covering rule that decides for the client wins; a covering rule
// that does not decide only marks the path as covered.
decision decide(const dv_config_entry& entry, const char* path, const sockaddr_storage& client) {
    decision d;
    const int count = dv::used_count(entry.dir_count, DV_MAX_DIRS);
    for (int i = 0; i < count; ++i) {
        const dv_dir_entry& rule = entry.dirs[i];
        if (rule.dir == nullptr || !covers(rule.dir, path)) continue;
        d.found = true;
        if (decides(entry, i, client)) d.allowed = rule.type == DV_DIR_ALLOW;
    }
    return d;
}

}  // namespace

// The first virtual host, in declaration order, with this name (in any
// letter case, a trailing dot ignored) and either no port or this port; the
// root entry when none has.
extern "C" dv_config_entry* dv_vhost_match(const char* name, int port) {
    if (name == nullptr) return &config.root;
    const int count = dv::used_count(config.vhost_count, DV_MAX_VHOSTS);
    for (int i = 0; i < count; ++i) {
        dv_config_entry& host = config.vhosts[i];
        if (host.name != nullptr && dv::same_host_name(host.name, name) && (host.port == -1 || host.port == port))
            return &host;
    }
    return &config.root;
}

namespace dv {

bool dir_covers(const char* dir, const char* path) { return dir != nullptr && path != nullptr && covers(dir, path); }

rule_word classify_rule_word(const char* word) {
    if (word != nullptr && std::strcmp(word, kEveryone) == 0) return rule_word::everyone;
    if (word != nullptr && parse_prefix(word)) return rule_word::address;
    return rule_word::other;
}

void compile_rule(const dv_config_entry& entry, int index) {
    const std::size_t slot = entry_slot(&entry);
    if (slot > DV_MAX_VHOSTS || index < 0 || index >= DV_MAX_DIRS) return;
    if (compiled.size() <= slot) compiled.resize(slot + 1);
    std::vector<compiled_rule>& rules = compiled[slot];
    if (rules.size() <= static_cast<std::size_t>(index)) rules.resize(static_cast<std::size_t>(index) + 1);
    compiled_rule& rule = rules[static_cast<std::size_t>(index)];
    rule.word = entry.dirs[index].name;
    rule.kind = classify_rule_word(rule.word);
    if (rule.kind == rule_word::address) rule.prefix = *parse_prefix(rule.word);
}

// Written only when there is something to forget: every page the listening
// process has written is paid again at every fork.
void forget_compiled_rules() {
    if (!compiled.empty()) std::vector<std::vector<compiled_rule>>().swap(compiled);
}

bool access_allowed(const char* path, const sockaddr_storage& client, const dv_config_entry* vhost) {
    if (path == nullptr) return false;
    const dv_config_entry* entry = vhost != nullptr ? vhost : &config.root;
    decision d = decide(*entry, path, client);
    if (!d.found && entry != &config.root) d = decide(config.root, path, client);
    return d.allowed;
}

}  // namespace dv
