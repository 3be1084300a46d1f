// Regular files only: a FIFO would block the process in open or read, and a
// device may do anything on open.
#include "handler_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

namespace dv {

namespace {

bool kernel_state(int fd) {
    struct statfs fs {};
    if (fstatfs(fd, &fs) != 0) return true;
    return fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC;
}

// /proc and /sys have no device of their own: a file on a block device is in
// neither, and needs no look at its file system.
bool on_block_device(const struct stat& st) { return major(st.st_dev) != 0; }

int open_unchecked(const char* path, int flags) {
    open_how how{};
    how.flags = static_cast<unsigned long long>(flags);
    how.resolve = RESOLVE_NO_MAGICLINKS;
    const int fd = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
    // A kernel without openat2: the file system of what was opened still
    // decides for /proc itself.
    if (fd < 0 && (errno == ENOSYS || errno == E2BIG || errno == EPERM)) return open(path, flags);
    return fd;
}

}  // namespace

int open_served(const char* path, int flags) {
    const int fd = open_unchecked(path, flags);
    if (fd < 0) return -1;
    if (kernel_state(fd)) {
        close(fd);
        return -1;
    }
    return fd;
}

bool servable_directory(const char* path) {
    // O_PATH: only where it leads counts here; whether it may be read is
    // the listing's to find out.
    const int fd = open_served(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}

cm_fd open_regular_fd(const char* path, struct stat& st, bool status_known) {
    if (!status_known && stat(path, &st) != 0) return {};
    if (!S_ISREG(st.st_mode)) return {};
    // O_NONBLOCK keeps the open itself from waiting on a FIFO's writer; the
    // status of the descriptor then decides, so a file swapped in between
    // cannot slip through.
    cm_fd fd(open_unchecked(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (!on_block_device(st) && kernel_state(fd.get()))) {
        return {};
    }
    return fd;
}

cm_file open_regular(const char* path, struct stat& st, bool status_known) {
    cm_fd fd = open_regular_fd(path, st, status_known);
    if (!fd) return nullptr;
    FILE* f = fdopen(fd.get(), "rb");
    if (f == nullptr) return nullptr;
    fd.release();
    return cm_file(f);
}

}  // namespace dv
