// The access logs that the configuration names (AccessLog FILE [FORMAT]):
// their files, opened when the configuration is read (before any change of
// root or user) for appending, and the log that each host entry writes to.
// Kept beside the configuration record, whose layout modules see.
#ifndef DV_ACCESS_LOG_H
#define DV_ACCESS_LOG_H

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "access_format.h"
#include "dv_config.h"

namespace dv_access {

// One host's access log: its file and its format.
struct host_log {
    int file = -1;  // an index of the open files; -1: none of its own
    dv::access_format format;
};

// Opens `path` for appending (a path already open is shared) and makes it,
// with `format`, the log of `entry`. False with a reason in `error`.
bool set_log(const dv_config_entry* entry, const char* path, std::string_view format, std::string& error);

// Whether some host has an access log of its own.
bool any();
// The log that serves `entry`: its own, else the root entry's; null when
// neither has one (the access line then goes where it always went).
const host_log* log_for(const dv_config_entry* entry);
// The request headers that some format logs.
const std::vector<std::string>& logged_header_names();
// Whether some format logs a response header.
bool keeps_heads();

// The line of a connection that the listening process answered with its
// 503 at a cap, without reading its request: in the main host's access log
// (none: nothing), with "-" for the request. `client` is the peer, `port`
// the listening port, `body` the bytes of the page that went out.
// (The caller's frame stays as small as the accept path needs it: see
// HACKING.md's fork-page rule.)
void log_shed(const sockaddr& client, int port, std::uint64_t body);

// Writes a line rendered in the log's format: with the time stamp of every
// forced line for the server's own format.
void write_line(const host_log& log, const std::string& line);

// Writes `line` and a line feed to `file` in one write.
void write(int file, std::string_view line);
// Opens every file again under its name (after logrotate's mv); a file that
// cannot be opened keeps the old one.
void reopen();
// Closes every file and forgets every log (with the rest of the
// configuration).
void reset();

}  // namespace dv_access

#endif
