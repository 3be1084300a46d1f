// Opening files to send: only regular files, never a blocking open.
#ifndef DV_HANDLER_FILE_H
#define DV_HANDLER_FILE_H

#include <sys/stat.h>

#include "cm_file.h"

namespace dv {

// Opens path for reading when it is a regular file, and fills st with the
// status of what was opened. A FIFO, socket or device is refused without
// being opened. Null when it cannot be opened or is not a regular file.
// With status_known, st already holds the status of path (read by the
// caller) and path is not looked up a second time before the open.
cm_file open_regular(const char* path, struct stat& st, bool status_known = false);

}  // namespace dv

#endif
