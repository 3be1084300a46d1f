// The open response contexts: one per connection process in the server,
// several only where tests answer on more than one socket.
#include "response_context.h"

namespace dv {

namespace {

// The innermost open context; each one links to the one it was opened in.
const response_context* g_innermost = nullptr;

}  // namespace

response_context::response_context(int sock, bool head_only) : outer_(g_innermost), sock_(sock), head_only_(head_only) {
    g_innermost = this;
}

response_context::~response_context() { g_innermost = outer_; }

bool head_only_on(int sock) {
    for (const response_context* c = g_innermost; c != nullptr; c = c->outer_) {
        if (c->sock_ == sock) return c->head_only_;
    }
    return false;
}

}  // namespace dv
