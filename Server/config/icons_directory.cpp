// The icons directory and the rule for when it serves a request.
#include "icons_directory.h"

#include <sys/stat.h>

#include <cerrno>

namespace dv_icons {

namespace {

std::string icons;

}  // namespace

const std::string& directory() { return icons; }

void set_directory(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    icons.assign(path);
}

// Written only when set (the fork-page rule, HACKING.md).
void reset() {
    if (!icons.empty()) std::string().swap(icons);
}

std::string fallback_path(const char* document_root, std::string_view request_path) {
    if (icons.empty() || !request_path.starts_with(kPrefix)) return "";
    // The site's own /icons, even a broken link, keeps every icon request.
    const std::string own = std::string(document_root != nullptr ? document_root : "") + "/icons";
    struct stat st {};
    if (lstat(own.c_str(), &st) == 0 || errno != ENOENT) return "";
    std::string path = icons == "/" ? "" : icons;
    path += request_path.substr(kPrefix.size() - 1);
    return path;
}

}  // namespace dv_icons
