// The first reading of a connection on a TLS port, done before the
// connection process gives up root: the ClientHello is looked at with
// MSG_PEEK by the same look as a request head's (preread.h), so every byte
// stays in the socket for the handshake, and only its server name is read
// (client_hello.h). The handshake itself runs later, as the host's user.
//
//     dv_tls::hello_scanner scanner;
//     if (dv::peek_head(conn.transport(), scanner) == dv::preread::complete) ...scanner.server_name()...
#ifndef DV_HELLO_PEEK_H
#define DV_HELLO_PEEK_H

#include <cstddef>
#include <string>

#include "client_hello.h"
#include "preread.h"

namespace dv_tls {

class hello_scanner final : public dv::peek_scanner {
public:
    // `complete` once the ClientHello is whole (with a server name or
    // without), or once the first byte shows a clear-text request; `bad`
    // for bytes that are no ClientHello; `more` until then.
    dv::head_scan feed(const char* data, std::size_t len) override;

    // The name the ClientHello asks for; empty without one.
    const std::string& server_name() const { return found_.name; }
    bool clear_text() const { return clear_text_; }

private:
    std::string seen_;  // at most kMaxClientHelloInput bytes
    dv::hello_sni found_;
    bool clear_text_ = false;
    bool decided_ = false;
    dv::head_scan decision_ = dv::head_scan::more;
};

}  // namespace dv_tls

#endif
