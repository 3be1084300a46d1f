// The keys that encrypt TLS session tickets, shared by every process of the
// server: made in the first process at start, in a shared mapping that
// every listening and connection process inherits, so that a client resumes
// whichever process serves its next connection. A new key comes every
// kTicketKeyLifetime; the one before it is still accepted (and its tickets
// renewed). The first process that needs a key after the lifetime makes
// the new one, and from that moment every process uses it.
//
// The keys are never written to a file or the log: the mapping is anonymous,
// kept out of core dumps (MADV_DONTDUMP) and out of swap where the system
// allows it (mlock), and a key copied out for one ticket is wiped after use.
#ifndef DV_TICKET_KEYS_H
#define DV_TICKET_KEYS_H

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>

namespace dv_tls {

inline constexpr std::chrono::hours kTicketKeyLifetime{12};

// Makes the shared mapping and the first key, once; later calls keep it.
// False when the mapping or the key could not be made.
bool make_ticket_keys();
bool have_ticket_keys();
// The descriptor of the mapping (a memfd), to hand to a server started by
// a reload; -1 when there is none. adopt_ticket_keys maps a handed one.
int ticket_keys_fd();
bool adopt_ticket_keys(int fd);

// OpenSSL's ticket key callback (SSL_CTX_set_tlsext_ticket_key_evp_cb).
int ticket_key_callback(SSL* ssl, unsigned char* key_name, unsigned char* iv, EVP_CIPHER_CTX* cipher,
                        EVP_MAC_CTX* mac, int encrypt);

// The clock of rotation, in seconds (CLOCK_MONOTONIC by default, which all
// processes of one machine share); tests set their own.
using ticket_clock = std::int64_t (*)();
void set_ticket_clock(ticket_clock clock);
// How many keys have been made since the mapping was.
std::uint64_t ticket_key_generation();

}  // namespace dv_tls

#endif
