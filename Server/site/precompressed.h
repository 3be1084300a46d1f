// The sibling of a file made ahead of time in a content coding (FILE.br,
// FILE.gz), sent instead of the file when the host lists the coding
// (Precompressed), the request accepts it and the sibling is a regular file
// no older than the file that the access rules let out too. Nothing is
// compressed here.
#ifndef DV_PRECOMPRESSED_H
#define DV_PRECOMPRESSED_H

#include <sys/stat.h>

#include <string>

#include "cm_fd.h"
#include "request.h"

namespace dv {

struct coded_sibling {
    cm_fd file;  // none: send the file itself
    struct stat st {};
    const dv_host::coding* coding = nullptr;
    // Some sibling could be sent for another Accept-Encoding: the answer
    // varies by it.
    bool varies = false;
};

// The sibling to send for the file at `path` (status `st`), if any.
coded_sibling choose_sibling(const request& rq, const std::string& path, const struct stat& st);

}  // namespace dv

#endif
