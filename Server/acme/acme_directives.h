// The ACME directives of the configuration reader's table, all top level
// only. `TLSCertificate acme` is read with TLSCertificate.
#ifndef DV_ACME_DIRECTIVES_H
#define DV_ACME_DIRECTIVES_H

#include "config_reader.h"

namespace dv_reader {

// ACMEDirectory URL: the CA's directory (https).
void acme_directory(FileState& state, const Line& line);
// ACMEEmail ADDRESS: the account's contact.
void acme_email(FileState& state, const Line& line);
// ACMEStorage DIR: an absolute path, made 0700 for root.
void acme_storage(FileState& state, const Line& line);
// ACMECACertificate FILE: PEM certificates to trust for the CA's HTTPS.
void acme_ca_certificate(FileState& state, const Line& line);
// ACMERetryDelay SECONDS: the first retry after a failure.
void acme_retry_delay(FileState& state, const Line& line);

// `TLSCertificate acme` in the current section.
void tls_certificate_acme(FileState& state);

}  // namespace dv_reader

#endif
