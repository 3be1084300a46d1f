// The words that Listen takes: "PORT" (every IPv4 address), "A.B.C.D:PORT"
// (one IPv4 address) and "[IPV6]:PORT" (one IPv6 address; "[::]" is every
// one).
#ifndef DV_LISTEN_WORD_H
#define DV_LISTEN_WORD_H

#include <sys/socket.h>

#include <string_view>

namespace dv {

// The highest port that a bare "PORT" may name: it is kept as written in
// the configuration's 32-bit port slot, and its low 16 bits are bound.
inline constexpr long kMaxSlotPort = 0x7fffffff;
inline constexpr long kMaxTcpPort = 65535;

struct listen_word {
    // Null when the word is good; otherwise a message with one %d for the
    // line number.
    const char* error = nullptr;
    sockaddr_storage address{};  // family and address; the port is in `port`
    long port = 0;
};

// A bare port is decimal digits from 0 to kMaxSlotPort (a negative number
// is out of range). With an address the
// port is decimal digits from 1 to kMaxTcpPort, after a ":" that follows an
// IPv4 address or the "]" of an IPv6 address. Anything else is an error.
listen_word read_listen_word(std::string_view word);

}  // namespace dv

#endif
