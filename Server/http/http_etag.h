// Entity tags (RFC 9110 section 8.8.3) and the conditions that compare them:
// If-None-Match (weak comparison) and If-Range (strong comparison).
#ifndef DV_HTTP_ETAG_H
#define DV_HTTP_ETAG_H

#include <sys/stat.h>

#include <string>
#include <string_view>

namespace dv {

// The strong tag of a file: its inode, size and modification time in
// nanoseconds, in hexadecimal, '-' between them, in double quotes; a
// coding's `suffix` ("br", "gz") is added as a fourth part, so that each
// encoding of a file has a tag of its own.
std::string file_etag(const struct stat& st, std::string_view suffix = {});

// Whether an If-None-Match value (a list of tags, or "*") matches `etag`
// by weak comparison: "*", or a tag whose opaque part is that of `etag`,
// with or without "W/" on either side. A list that does not parse matches
// nothing.
bool none_match(std::string_view value, std::string_view etag);

// Whether an If-Range value is an entity tag (it begins with '"' or "W/")
// rather than a date.
bool is_entity_tag(std::string_view value);

// Strong comparison of an If-Range tag with `etag`: both strong and equal.
bool strong_match(std::string_view value, std::string_view etag);

}  // namespace dv

#endif
