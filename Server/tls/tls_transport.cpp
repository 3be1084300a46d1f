// The TLS transport over a non-blocking socket.
#include "tls_transport.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "client_hello.h"

namespace dv_tls {

namespace {


using clock_type = std::chrono::steady_clock;

// One TLS record carries at most this much: gathered writes fill records.
constexpr std::size_t kRecordBytes = 16 * 1024;
// The close_notify may wait this long for room in the socket.
constexpr int kCloseNotifyWaitMs = 1000;

int left_ms(clock_type::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    return static_cast<int>(std::max<long long>(left, 0));
}

// Waits for the socket; false when the time ran out (errno ETIMEDOUT).
bool wait_socket(int fd, short events, int timeout_ms) {
    const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        pollfd p{fd, events, 0};
        const int ready = poll(&p, 1, timeout_ms < 0 ? -1 : left_ms(deadline));
        if (ready > 0) return true;
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) errno = ETIMEDOUT;
        return false;
    }
}

}  // namespace

const std::string_view kPlainRequestBody = "This port speaks TLS: send the request as https.\n";

tls_transport::tls_transport(ssl_ptr ssl, int fd, int read_timeout_ms)
    : ssl_(std::move(ssl)), fd_(fd), read_timeout_ms_(read_timeout_ms), plain_(fd) {
    const int flags = fcntl(fd_, F_GETFL);
    if (flags >= 0) (void)fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    if (ssl_) {
        SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        if (SSL_set_fd(ssl_.get(), fd_) != 1) ssl_.reset();
    }
}

tls_transport::~tls_transport() { ERR_clear_error(); }

handshake_result tls_transport::handshake(int wait_ms, int deadline_ms) {
    if (!ssl_) return handshake_result::failed;
    const auto deadline = clock_type::now() + std::chrono::milliseconds(deadline_ms);
    const auto next_wait = [&] { return std::min(wait_ms, left_ms(deadline)); };
    // The first byte tells a clear-text request from a TLS record.
    for (;;) {
        if (!wait_socket(fd_, POLLIN, next_wait())) return handshake_result::timed_out;
        unsigned char first = 0;
        const ssize_t got = recv(fd_, &first, 1, MSG_PEEK);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) return handshake_result::failed;
        if (dv::classify_stream_start(&first, 1) == dv::stream_start::plain_http) return handshake_result::plain_http;
        break;
    }
    for (;;) {
        // OpenSSL reads the socket itself (its socket BIO, which kernel TLS
        // needs).
        const int result = SSL_accept(ssl_.get());
        if (result == 1) {
            usable_ = true;
            return handshake_result::done;
        }
        const int error = SSL_get_error(ssl_.get(), result);
        short events = 0;
        if (error == SSL_ERROR_WANT_READ) events = POLLIN;
        if (error == SSL_ERROR_WANT_WRITE) events = POLLOUT;
        if (events == 0) return handshake_result::failed;
        if (!wait_socket(fd_, events, next_wait())) return handshake_result::timed_out;
    }
}

bool tls_transport::after_failure(int result, unsigned flags, int timeout_ms) {
    const int error = SSL_get_error(ssl_.get(), result);
    short events = 0;
    if (error == SSL_ERROR_WANT_READ) events = POLLIN;
    if (error == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    if (events != 0) {
        if ((flags & dv::io_no_wait) != 0) {
            errno = EAGAIN;
            return false;
        }
        return wait_socket(fd_, events, timeout_ms);
    }
    const int saved = errno;
    ERR_clear_error();
    usable_ = false;
    // An error of the socket keeps its errno; anything else is the peer's
    // fault in the protocol.
    errno = error == SSL_ERROR_SYSCALL && saved != 0 ? saved : EPROTO;
    return false;
}

ssize_t tls_transport::read(void* data, std::size_t len, unsigned flags) {
    if (!usable_) return 0;
    const auto deadline = clock_type::now() + std::chrono::milliseconds(read_timeout_ms_);
    for (;;) {
        std::size_t got = 0;
        errno = 0;
        const int result = SSL_read_ex(ssl_.get(), data, len, &got);
        if (result == 1) return static_cast<ssize_t>(got);
        const int error = SSL_get_error(ssl_.get(), result);
        // close_notify, or the end of the stream without it: the end.
        if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && errno == 0)) {
            ERR_clear_error();
            return 0;
        }
        if (!after_failure(result, flags, left_ms(deadline))) return -1;
    }
}

ssize_t tls_transport::write(const void* data, std::size_t len, unsigned flags) {
    if (!usable_) {
        errno = EPIPE;
        return -1;
    }
    if (len == 0) return 0;
    for (;;) {
        std::size_t sent = 0;
        const int result = SSL_write_ex(ssl_.get(), data, len, &sent);
        if (result == 1) return static_cast<ssize_t>(sent);
        if (!after_failure(result, flags, write_timeout_ms())) return -1;
    }
}

ssize_t tls_transport::write(const iovec* parts, int count, unsigned flags) {
    // The parts are gathered into one record's worth; a call again after
    // EAGAIN gathers the same bytes, as OpenSSL needs for its retry.
    std::array<unsigned char, kRecordBytes> gathered;
    std::size_t used = 0;
    for (int i = 0; i < count && used < gathered.size(); ++i) {
        const std::size_t take = std::min(parts[i].iov_len, gathered.size() - used);
        std::memcpy(gathered.data() + used, parts[i].iov_base, take);
        used += take;
    }
    return write(gathered.data(), used, flags);
}

ssize_t tls_transport::write_file(int fd, off_t* pos, std::size_t len) {
    // With kernel TLS the kernel encrypts what sendfile takes from the file;
    // without it the caller reads the file and writes it in full records.
    if (!usable_ || BIO_get_ktls_send(SSL_get_wbio(ssl_.get())) == 0) {
        errno = EINVAL;
        return -1;
    }
    errno = 0;
    const ossl_ssize_t sent = SSL_sendfile(ssl_.get(), fd, *pos, len, 0);
    if (sent >= 0) {
        *pos += static_cast<off_t>(sent);
        return static_cast<ssize_t>(sent);
    }
    // The kernel's sendfile failed, and its errno tells whether to wait for
    // room in the socket: OpenSSL's own error state is not set for that
    // alike in every version.
    const int saved = errno;
    ERR_clear_error();
    if (saved == EAGAIN || saved == EWOULDBLOCK || saved == EINTR || saved == EBUSY) {
        errno = EAGAIN;
        return -1;
    }
    usable_ = false;
    errno = saved != 0 ? saved : EPROTO;
    return -1;
}

int tls_transport::shutdown_write() {
    if (usable_) {
        const auto deadline = clock_type::now() + std::chrono::milliseconds(kCloseNotifyWaitMs);
        for (;;) {
            const int result = SSL_shutdown(ssl_.get());
            if (result >= 0) break;  // sent (0: the peer's has not come yet)
            if (SSL_get_error(ssl_.get(), result) != SSL_ERROR_WANT_WRITE ||
                !wait_socket(fd_, POLLOUT, left_ms(deadline))) {
                break;
            }
        }
        ERR_clear_error();
    }
    return shutdown(fd_, SHUT_WR);
}

bool tls_transport::input_pending() const { return buffered_input() || plain_.input_pending(); }

// Records read ahead but not yet decrypted count too: the socket has
// nothing more to say about them.
bool tls_transport::buffered_input() const { return usable_ && SSL_has_pending(ssl_.get()) == 1; }

}  // namespace dv_tls
