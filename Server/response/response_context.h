// What the writer's C functions must know of the request that a connection
// is answering. A module may send its own answer with dv_process_page or
// dv_http_error from mod_request; those functions receive only the socket,
// yet the answer to a HEAD request must carry no body. The request handler
// therefore opens a context for its connection's socket, for as long as it
// serves the request, and the C functions look the socket up in it. Every
// response sent on the socket is noted there too, for the access line.
#ifndef DV_RESPONSE_CONTEXT_H
#define DV_RESPONSE_CONTEXT_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dv {

// Whether a response on sock answers a HEAD request: false for a socket
// without an open context.
bool head_only_on(int sock);

// What went out on a socket, for the access log: the status sent (0: none
// known), the body bytes that the client was handed, and the head when
// the context keeps it.
struct sent_response {
    int status = 0;
    std::optional<std::uint64_t> body;
    std::string head;
};

// Notes a response sent on sock in its innermost context; without one,
// nothing.
void note_sent(int sock, int status, std::uint64_t body, std::string_view head);

class response_context {
public:
    // Responses on sock answer a HEAD request when head_only is set, until
    // this context ends. Contexts nest; the innermost one for a socket wins.
    response_context(int sock, bool head_only, bool keep_head = false);
    ~response_context();
    response_context(const response_context&) = delete;
    response_context& operator=(const response_context&) = delete;

    int sock() const { return sock_; }
    bool head_only() const { return head_only_; }
    // The last response noted on the socket.
    const sent_response& sent() const { return sent_; }

private:
    friend bool head_only_on(int sock);
    friend void note_sent(int sock, int status, std::uint64_t body, std::string_view head);
    response_context* outer_;
    int sock_;
    bool head_only_;
    bool keep_head_;
    sent_response sent_;
};

}  // namespace dv

#endif
