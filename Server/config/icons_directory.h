// IconsDirectory: where /icons/ is served from for a document root that has
// no icons of its own, so that the listing icons show on every site. Kept
// beside the configuration record, whose layout modules see.
#ifndef DV_ICONS_DIRECTORY_H
#define DV_ICONS_DIRECTORY_H

#include <string>
#include <string_view>

namespace dv_icons {

// The request path prefix that the icons are named by in listings.
inline constexpr std::string_view kPrefix = "/icons/";

// The directory, without a final slash; empty when not set.
const std::string& directory();
void set_directory(std::string_view path);
// Back to unset (with the rest of the configuration).
void reset();

// The file-system path that serves request_path from the icons directory,
// or the empty text: when no directory is set, the path is not under
// /icons/, or the document root has an icons entry of its own.
std::string fallback_path(const char* document_root, std::string_view request_path);

}  // namespace dv_icons

#endif
