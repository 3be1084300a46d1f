// The first reading of a request head, done before the connection process
// gives up root: the head is looked at with MSG_PEEK, so every byte stays in
// the socket for the parser, and only the Host lines are picked out. The
// scanner follows the parser's rules for where lines and the head end (CR
// and NUL bytes dropped, the request line ended by the first LF after its
// second space, two LF in a row ending the head) and for what a Host line is
// (a name equal to "Host" in any case up to the first ':', the value without
// its leading blanks), so that for any head the parser accepts it names the
// same Host. Nothing else of the head is interpreted.
//
//     dv::head_scanner scanner;
//     switch (dv::peek_head(conn.transport(), scanner)) { ...scanner.host()... }
#ifndef DV_PREREAD_H
#define DV_PREREAD_H

#include <cstddef>
#include <string>

#include "byte_transport.h"
#include "http_parser.h"

namespace dv {

// The bounds of the first reading are the parser's own: a head that fits
// the parser fits it, and a client holds the process no longer than the
// parser's wait would have.
inline constexpr std::size_t kPreReadBytes = DV_MAX_REQUEST_BYTES;
inline constexpr int kPreReadWaitMs = DV_READ_TIMEOUT_MS;
inline constexpr int kPreReadDeadlineMs = DV_REQUEST_DEADLINE_MS;
// A head that arrives in many pieces is looked at again at once for this
// many pieces, then at most once per kPreReadPaceMs: each look copies the
// head from its start again, so pieces of one byte each cost no more than
// this pace allows.
inline constexpr int kPreReadQuickLooks = 8;
inline constexpr int kPreReadPaceMs = 10;

enum class head_scan {
    more,      // the head has not ended yet
    complete,  // the head ended: the Host lines are known
    bad,       // the parser refuses this head (too long, an empty token)
};

// What the look below feeds the bytes to, as they arrive: the head's Host
// scanner here, the ClientHello's server name on a TLS port (tls/hello_peek).
class peek_scanner {
public:
    // Takes the next bytes; after `complete` or `bad`, further bytes change
    // nothing.
    virtual head_scan feed(const char* data, std::size_t len) = 0;

protected:
    peek_scanner() = default;
    ~peek_scanner() = default;
    peek_scanner(const peek_scanner&) = default;
    peek_scanner& operator=(const peek_scanner&) = default;
};

class head_scanner final : public peek_scanner {
public:
    // Takes the next bytes of the head; after `complete` or `bad`, further
    // bytes change nothing.
    head_scan feed(const char* data, std::size_t len) override;

    // The Host lines of the head so far, and the value of the last one.
    std::size_t host_lines() const { return host_lines_; }
    const std::string& host() const { return host_; }

private:
    enum class phase { method, target, version, headers, done, bad };
    enum class line { name, blanks, value, other };

    void step(char c);
    void line_byte(char c);
    void end_line();

    phase phase_ = phase::method;
    std::size_t seen_ = 0;
    bool have_token_ = false;
    int newlines_ = 0;
    line line_ = line::name;
    std::size_t matched_ = 0;  // bytes of "host" matched at the line's start
    std::string value_;        // the value of the Host line being read
    std::size_t host_lines_ = 0;
    std::string host_;
};

// How the first reading ended.
enum class preread {
    complete,   // the whole head is in the socket; the scanner knows its Host lines
    bad,        // the parser will refuse the head
    undecided,  // the client closed, or its bytes stopped arriving in order
    timed_out,  // nothing, or not the whole head, within the parser's bounds
};

// Looks at the head waiting on `from` without taking it, until the scanner
// decides or a bound is reached: kPreReadWaitMs for each wait, and
// kPreReadDeadlineMs for the whole head once its first bytes came; at most
// kPreReadBytes are looked at.
preread peek_head(transport& from, peek_scanner& scanner);

}  // namespace dv

#endif
