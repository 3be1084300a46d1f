// Opening files to send: only regular files, never a blocking open, and
// nothing of the kernel's view of a process or of the machine.
#ifndef DV_HANDLER_FILE_H
#define DV_HANDLER_FILE_H

#include <sys/stat.h>

#include "cm_fd.h"
#include "cm_file.h"

namespace dv {

// Opens path with flags, unless the path leads through one of the links of
// /proc that stand for a process's own descriptors, directories and binary
// (/proc/self/fd/N, cwd, root, exe), or what it opens lies on procfs or
// sysfs: a symlink in a site must never serve a process's environment, its
// memory map or a descriptor it holds. -1 when it is refused or cannot be
// opened.
int open_served(const char* path, int flags);

// Whether the directory path may be listed (see open_served).
bool servable_directory(const char* path);

// Opens path for reading when it is a regular file, and fills st with the
// status of what was opened. A FIFO, socket or device is refused without
// being opened. Null when it cannot be opened, is refused by open_served or
// is not a regular file. With status_known, st already holds the status of
// path (read by the caller) and path is not looked up a second time before
// the open.
cm_file open_regular(const char* path, struct stat& st, bool status_known = false);
// The same as a bare descriptor, for a file that is only sent.
cm_fd open_regular_fd(const char* path, struct stat& st, bool status_known = false);

}  // namespace dv

#endif
