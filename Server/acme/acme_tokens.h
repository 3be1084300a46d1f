// The HTTP-01 challenge tokens that the server answers for: a small table
// in a shared mapping (a memfd), made by the first process while the
// configuration is read, before any fork, and so seen by every listening
// and connection process, also after a change of user or root. Only the
// keeper of the certificate storage writes it. A server started by a
// reload is handed the same mapping.
//
// Nothing in it is secret: a token and its key authorization are what any
// client may fetch while the challenge lasts.
#ifndef DV_ACME_TOKENS_H
#define DV_ACME_TOKENS_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace dv_acme {

inline constexpr std::size_t kTokenSlots = 64;
inline constexpr std::size_t kTokenHostBytes = 256;
inline constexpr std::size_t kTokenBytes = 128;
inline constexpr std::size_t kKeyAuthorizationBytes = 256;

// Makes the table (once); false when the mapping could not be made.
bool make_token_table();
// Takes a table handed over by descriptor; false for anything else.
bool adopt_token_table(int fd);
bool have_token_table();
int token_table_fd();

// The keeper's side. put_token is false when the table is full or a text
// does not fit.
bool put_token(std::string_view host, std::string_view token, std::string_view key_authorization);
void drop_token(std::string_view host, std::string_view token);
// Empties every slot: a keeper started again owns no challenge yet, and
// those of a client that is gone are answered by nobody.
void clear_tokens();

// A connection's side: the key authorization of token for host (host
// compared without regard to case), or nullopt.
std::optional<std::string> find_token(std::string_view host, std::string_view token);

}  // namespace dv_acme

#endif
