// The first bytes of a connection on a TLS port, read before the handshake:
// whether they open a TLS record at all, and which host name (SNI) the
// client's ClientHello asks for. Both are pure functions of the bytes seen
// so far, bounded in what they look at, so that a process may run them on
// bytes peeked from the socket before it has given up root: the handshake
// itself, which parses everything else, runs later.
//
//     const dv::hello_sni sni = dv::client_hello_sni(bytes, count);
//     if (sni.status == dv::hello_scan::more) ...peek again...
#ifndef DV_CLIENT_HELLO_H
#define DV_CLIENT_HELLO_H

#include <cstddef>
#include <string>

namespace dv {

// What the first byte of a stream says.
enum class stream_start {
    more,        // no byte yet
    tls_record,  // a TLS handshake record
    plain_http,  // a letter: the start of an HTTP method in clear text
    other,       // anything else; the handshake will refuse it
};
stream_start classify_stream_start(const unsigned char* data, std::size_t len);

// A ClientHello longer than this is refused. Real ones are a few hundred
// bytes, and under 2 KiB with the largest key shares in use.
inline constexpr std::size_t kMaxClientHello = 16 * 1024;
// The records that carry it may take at most this many bytes, headers
// included: a hello cut into tiny records is refused too.
inline constexpr std::size_t kMaxClientHelloInput = 2 * kMaxClientHello;
// The longest host name that the server_name extension may carry.
inline constexpr std::size_t kMaxServerName = 255;

enum class hello_scan {
    more,     // the ClientHello is not complete yet
    name,     // complete, with a server name
    no_name,  // complete, without a server_name extension
    bad,      // not a well-formed ClientHello within the bounds
};

struct hello_sni {
    hello_scan status = hello_scan::more;
    std::string name;  // for `name`: 1 to kMaxServerName bytes, no NUL
};

// Reads the ClientHello that data[0..len) begins with: the handshake
// records that carry it, the message's framing up to and through its
// extensions, and the one host_name entry of its server_name extension.
// Everything the handshake would refuse in these parts is `bad`: a record
// of another type or over 16 KiB, lengths that do not add up, bytes after
// the extensions, a second server_name extension, a name list that is not
// exactly one host_name, an empty name, a name over kMaxServerName or with
// a NUL byte. The decision never changes once made: more bytes after a
// decided prefix change nothing.
hello_sni client_hello_sni(const unsigned char* data, std::size_t len);

}  // namespace dv

#endif
