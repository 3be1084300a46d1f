// The messages between the ACME client (dorv-acme, unprivileged) and the
// server's keeper of the certificate storage (root): one sequenced packet
// each, a head line of words and, after its line feed, a body of any bytes.
//
//   client -> keeper                       keeper -> client
//   GET account | GET cert NAME            OK + the file, or NONE
//   PUT account | PUT key NAME | PUT cert NAME, + the file   OK or NO + why
//   TOKEN NAME TOKEN KEYAUTH | UNTOKEN NAME TOKEN            OK or NO
//   INSTALL   (the stored certificates are to be served)     OK
//   LOG, + a line for the server's log                        (no answer)
//
//   keeper -> client, once at the start: CONFIG, with one "key value" line
//   per setting (directory, email, retry, name..., as acme_report.h
//   writes them; the client passes over the keys it does not use) and the
//   CA's certificates after a "ca" line.
#ifndef DV_ACME_WIRE_H
#define DV_ACME_WIRE_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dv_acme::wire {

// Bigger than any certificate chain that a CA sends; a packet is read whole.
inline constexpr std::size_t kMaxMessage = 256 * 1024;
// The words of a head line, at most.
inline constexpr std::size_t kMaxWords = 8;

struct message {
    std::vector<std::string> words;  // the head line, split at blanks
    std::string body;
    bool is(std::string_view kind) const { return !words.empty() && words[0] == kind; }
};

// A word may not hold a blank or a line feed; such a message is refused
// (empty result).
std::string encode(const std::vector<std::string>& words, std::string_view body = {});
std::optional<message> decode(std::string_view packet);

// Sends one packet; reads one, waiting at most timeout_ms (-1: no limit).
// recv_message returns nullopt at the end of the channel, on an error or a
// broken packet; `closed` tells the end apart.
bool send_message(int fd, const std::vector<std::string>& words, std::string_view body = {});
std::optional<message> recv_message(int fd, bool& closed);

}  // namespace dv_acme::wire

#endif
