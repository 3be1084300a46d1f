// The TLS directives of the configuration reader's table. ListenTLS is with
// Listen, since both fill the port slots.
#ifndef DV_TLS_DIRECTIVES_H
#define DV_TLS_DIRECTIVES_H

#include "config_reader.h"

namespace dv_reader {

// TLSCertificate FILE: PEM, the leaf first, then its chain.
void tls_certificate(FileState& state, const Line& line);
// TLSCertificateKey FILE: the PEM key of the certificate.
void tls_certificate_key(FileState& state, const Line& line);
// TLSProtocols TLSv1.2 TLSv1.3 (either or both), top level only.
void tls_protocols(FileState& state, const Line& line);
// TLSCiphers LIST (TLS 1.2, OpenSSL's cipher-list form), top level only.
void tls_ciphers(FileState& state, const Line& line);
// TLSCipherSuites LIST (TLS 1.3), top level only.
void tls_cipher_suites(FileState& state, const Line& line);
// RedirectToHTTPS on|off.
void redirect_to_https(FileState& state, const Line& line);
// StrictTransportSecurity VALUE, the header's value as written.
void strict_transport_security(FileState& state, const Line& line);

}  // namespace dv_reader

#endif
