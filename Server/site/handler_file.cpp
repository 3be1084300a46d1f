// Regular files only: a FIFO would block the process in open or read, and a
// device may do anything on open.
#include "handler_file.h"

#include <fcntl.h>
#include <unistd.h>

namespace dv {

cm_file open_regular(const char* path, struct stat& st, bool status_known) {
    if (!status_known && stat(path, &st) != 0) return nullptr;
    if (!S_ISREG(st.st_mode)) return nullptr;
    // O_NONBLOCK keeps the open itself from waiting on a FIFO's writer; the
    // status of the descriptor then decides, so a file swapped in between
    // cannot slip through.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    FILE* f = fdopen(fd, "rb");
    if (f == nullptr) {
        close(fd);
        return nullptr;
    }
    return cm_file(f);
}

}  // namespace dv
