// What the writer's C functions must know of the request that a connection
// is answering. A module may send its own answer with dv_process_page or
// dv_http_error from mod_request; those functions receive only the socket,
// yet the answer to a HEAD request must carry no body. The request handler
// therefore opens a context for its connection's socket, for as long as it
// serves the request, and the C functions look the socket up in it.
#ifndef DV_RESPONSE_CONTEXT_H
#define DV_RESPONSE_CONTEXT_H

namespace dv {

// Whether a response on sock answers a HEAD request: false for a socket
// without an open context.
bool head_only_on(int sock);

class response_context {
public:
    // Responses on sock answer a HEAD request when head_only is set, until
    // this context ends. Contexts nest; the innermost one for a socket wins.
    response_context(int sock, bool head_only);
    ~response_context();
    response_context(const response_context&) = delete;
    response_context& operator=(const response_context&) = delete;

    int sock() const { return sock_; }
    bool head_only() const { return head_only_; }

private:
    friend bool head_only_on(int sock);
    const response_context* outer_;
    int sock_;
    bool head_only_;
};

}  // namespace dv

#endif
