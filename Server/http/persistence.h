// Whether a connection carries another request after a response, decided
// in one place for every response, and the Connection lines that say so
// (RFC 9112 section 9.3).
//
// HTTP/1.1 persists unless the request asks to close; HTTP/1.0 only when it
// asks for keep-alive. A connection whose request announced a body, or
// framed it in a way that two parties could read differently, ends after
// its answer, and so does one whose answer a module wrote itself.
#ifndef DV_PERSISTENCE_H
#define DV_PERSISTENCE_H

#include <string>

#include "keepalive_settings.h"

namespace dv {

// How a request frames its body, as far as its connection is concerned.
enum class body_framing {
    none,     // no body: whatever follows the head is the next request
    body,     // Content-Length above 0, or a Transfer-Encoding
    invalid,  // Content-Length beside Transfer-Encoding, or a Content-Length
              // that is not one decimal number (two different ones included)
};
body_framing request_body_framing(char** headers);

// What a request says about its connection: its version and the options of
// its Connection lines.
struct connection_terms {
    bool http10 = false;
    bool close = false;       // "close" is among the options
    bool keep_alive = false;  // "keep-alive" is among them
};
connection_terms read_connection_terms(const char* version, char** headers);

// The connection after one response.
struct persistence {
    bool keep = false;
    int timeout = 0;    // seconds the connection may then sit idle
    int remaining = 0;  // further requests it may carry; 0: no limit
};

// What the decision looks at, for one response.
struct persistence_facts {
    connection_terms terms;
    body_framing body = body_framing::none;
    int served = 1;                // the request's number on its connection, from 1
    bool module_answered = false;  // a module wrote the answer itself
    bool ending = false;           // the server ends the connection anyway
};

persistence decide_persistence(const persistence_facts& facts, const dv_keepalive::Settings& settings);

// The persistence that the responses of the request being served take:
// the request handler sets it once it has decided; until then, and in a
// listening process, every response closes its connection.
const persistence& current_persistence();
void set_current_persistence(const persistence& p);

// Appends the head's Connection line, and for a kept connection its
// Keep-Alive line: "Connection: close", or "Connection: keep-alive" and
// "Keep-Alive: timeout=N, max=M" (", max=M" left out without a limit).
void append_connection_lines(std::string& head, const persistence& p);

}  // namespace dv

#endif
