// An open descriptor that closes itself: for a file a function opens and
// must close on each way out, without the stream a FILE* would add.
#ifndef CM_FD_H
#define CM_FD_H

#include <unistd.h>

#include <utility>

class cm_fd {
public:
    cm_fd() = default;
    explicit cm_fd(int fd) : fd_(fd) {}
    cm_fd(cm_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    cm_fd& operator=(cm_fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    cm_fd(const cm_fd&) = delete;
    cm_fd& operator=(const cm_fd&) = delete;
    ~cm_fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

#endif
