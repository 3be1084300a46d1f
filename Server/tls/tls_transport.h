// The TLS transport: a connection's bytes through OpenSSL, in the place of
// the plain socket. The socket is non-blocking under it; a read or write
// that is asked to wait waits with poll, bounded, as a plain socket's read
// would be by the caller and its write by the send time-out.
//
//     dv_tls::tls_transport tls(dv_tls::new_connection(port), fd, read_timeout_ms);
//     switch (tls.handshake(wait_ms, deadline_ms)) { case dv_tls::handshake_result::done: ... }
//     conn.use_transport(tls);
#ifndef DV_TLS_TRANSPORT_H
#define DV_TLS_TRANSPORT_H

#include <openssl/ssl.h>

#include <string_view>

#include "byte_transport.h"
#include "tls_context.h"

namespace dv_tls {

enum class handshake_result {
    done,        // the connection speaks TLS from here on
    plain_http,  // the client sent an HTTP request in clear text
    failed,      // not TLS, or the handshake failed (the client got an alert)
    timed_out,   // not complete within the deadline
};

// The plain-text body of the 400 that answers a clear-text request on a
// TLS port.
extern const std::string_view kPlainRequestBody;

class tls_transport final : public dv::transport {
public:
    // Takes the connection made by new_connection for the socket fd, which
    // it makes non-blocking; `read_timeout_ms` bounds a read that waits.
    tls_transport(ssl_ptr ssl, int fd, int read_timeout_ms);
    ~tls_transport() override;
    tls_transport(const tls_transport&) = delete;
    tls_transport& operator=(const tls_transport&) = delete;

    // Looks at the first byte (a clear-text request is told apart), then
    // runs the handshake: no wait for the client longer than wait_ms, and
    // all of it within deadline_ms.
    handshake_result handshake(int wait_ms, int deadline_ms);
    SSL* ssl() const { return ssl_.get(); }

    int descriptor() const override { return fd_; }
    ssize_t read(void* data, std::size_t len, unsigned flags) override;
    ssize_t write(const void* data, std::size_t len, unsigned flags) override;
    ssize_t write(const iovec* parts, int count, unsigned flags) override;
    // sendfile through kernel TLS where it is active; else EINVAL, and the
    // caller reads the file and writes it in full records.
    ssize_t write_file(int fd, off_t* pos, std::size_t len) override;
    int write_timeout_ms() const override { return plain_.write_timeout_ms(); }
    // Sends close_notify, then ends the sending side of the socket.
    int shutdown_write() override;
    bool input_pending() const override;
    bool buffered_input() const override;

private:
    // What to do after an SSL call that did not succeed: wait for the
    // socket (true) or give up with errno set (false).
    bool after_failure(int result, unsigned flags, int timeout_ms);

    ssl_ptr ssl_;
    int fd_;
    int read_timeout_ms_;
    dv::socket_transport plain_;
    bool usable_ = false;  // the handshake is done and no fatal error since
};

}  // namespace dv_tls

#endif
