// The ACME settings reported by a reload's new server, and taken in by the
// first process.
#include "acme_report.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "acme_settings.h"
#include "cm_decimal.h"
#include "dv_config.h"

namespace dv_acme {

namespace {

// Set once a reload has reported: the configuration read at the start no
// longer says who the top level's User is.
struct reported_user {
    bool reported = false;
    std::optional<dv::host_user> user;
};
reported_user last_user;

bool same_user(const dv::host_user* a, const dv::host_user* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return a->uid == b->uid && a->gid == b->gid && a->name == b->name;
}

// What the keeper and the client work from (the line of a top-level
// `TLSCertificate acme` is not: it moves with every edit above it).
bool same_work(const settings_type& a, const settings_type& b) {
    return a.directory == b.directory && a.email == b.email && a.storage == b.storage && a.ca_file == b.ca_file &&
           a.retry_seconds == b.retry_seconds && a.names == b.names;
}

template <class Number>
std::optional<Number> number(std::string_view text) {
    const cm_decimal read = cm_read_decimal(text, std::numeric_limits<Number>::max());
    if (!read) return std::nullopt;
    return static_cast<Number>(read.value);
}

// "UID GID NAME"
std::optional<dv::host_user> read_user(std::string_view value) {
    const std::size_t first = value.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : value.find(' ', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    const std::optional<uid_t> uid = number<uid_t>(value.substr(0, first));
    const std::optional<gid_t> gid = number<gid_t>(value.substr(first + 1, second - first - 1));
    if (!uid || !gid) return std::nullopt;
    return dv::host_user{*uid, *gid, std::string(value.substr(second + 1))};
}

}  // namespace

std::string report() {
    if (!enabled()) return {};
    std::string text = "directory " + settings.directory + "\n";
    if (!settings.email.empty()) text += "email " + settings.email + "\n";
    text += "storage " + settings.storage + "\n";
    if (!settings.ca_file.empty()) text += "ca-file " + settings.ca_file + "\n";
    text += "retry " + std::to_string(settings.retry_seconds) + "\n";
    if (const dv::host_user* user = top_user()) {
        text += "user " + std::to_string(user->uid) + " " + std::to_string(user->gid) + " " + user->name + "\n";
    }
    for (const std::string& name : settings.names) text += "name " + name + "\n";
    return text;
}

bool take_report(std::string_view text) {
    settings_type next;
    std::optional<dv::host_user> user;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        const std::size_t blank = line.find(' ');
        if (blank == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, blank);
        const std::string value(line.substr(blank + 1));
        if (key == "directory") next.directory = value;
        else if (key == "email") next.email = value;
        else if (key == "storage") next.storage = value;
        else if (key == "ca-file") next.ca_file = value;
        else if (key == "retry") next.retry_seconds = number<int>(value).value_or(kDefaultRetrySeconds);
        else if (key == "user") user = read_user(value);
        else if (key == "name") next.names.push_back(value);
    }
    const bool changed = !same_work(settings, next) || !same_user(top_user(), user ? &*user : nullptr);
    next.root_line = settings.root_line;
    settings = std::move(next);
    last_user = {true, std::move(user)};
    return changed;
}

const dv::host_user* top_user() {
    if (last_user.reported) return last_user.user ? &*last_user.user : nullptr;
    return dv::user_for(&config.root);
}

}  // namespace dv_acme
