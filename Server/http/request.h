// One request on a connection, from its parse to its answer: the parsed
// record, whether it is HEAD, its conditionals and range, and the host it
// is answered for, which is also what its modules are told of.
//
// The C functions that a module calls with nothing but a socket (the
// response writer's, dv_request_host) find the request through the one
// "current request" that the request handler sets while it serves one.
#ifndef DV_REQUEST_H
#define DV_REQUEST_H

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connection.h"
#include "dv_config.h"
#include "dv_http.h"
#include "host_settings.h"

namespace dv {

// The host an answer names, and whose HidePort setting its pages follow:
// until a host is chosen, the machine's name, the listening port and the
// root entry.
struct host_choice {
    const char* name;
    int port;
    dv_config_entry* entry;
};

// What went out for a request, for its access line: the status sent (0:
// none known), the body bytes that the client was handed, and the head when
// the request keeps it (a format logs a response header).
struct sent_response {
    int status = 0;
    std::optional<std::uint64_t> body;
    std::string head;
};

class request {
public:
    explicit request(connection& on) noexcept;
    ~request();
    request(const request&) = delete;
    request& operator=(const request&) = delete;

    connection& conn;
    dv_http_request record{};      // owned: freed when the request ends
    bool head_only = false;        // a HEAD request: heads without bodies
    time_t if_modified_since = 0;  // 0: none, or none that could be read
    const char* range = nullptr;   // the one Range value; null: none, or several
    const char* if_range = nullptr;
    // The host sends entity tags (ETag on); then If-None-Match decides
    // before If-Modified-Since (RFC 9110 section 13.2.2).
    bool etag = false;
    // Every If-None-Match value, joined with ", "; nullopt: none.
    std::optional<std::string> if_none_match;
    // Every Accept-Encoding value, joined with ", "; nullopt: none.
    std::optional<std::string> accept_encoding;
    // The configuration's Header lines for what is answered, once the path
    // is known; null: none, or not known yet (an error page then takes the
    // host's own list).
    const std::vector<dv_host::configured_header>* site_headers = nullptr;
    client_input input = client_input::may_follow;
    host_choice host;
    // Filled by every response sent through the connection's transport
    // while this is the current request.
    sent_response sent;
    bool keep_head = false;

    // The host that the Host header selected, as dv_vhost_match was given
    // it: from now on the pages name it and dv_request_host answers it.
    void choose_host(std::string name, int port, dv_config_entry* entry);
    bool host_chosen() const { return chosen_; }

private:
    std::string chosen_name_;
    bool chosen_ = false;
};

// Makes `r` the current request while it lives; afterwards the earlier one
// (none, outside a request) is back.
class current_request {
public:
    explicit current_request(request& r) noexcept;
    ~current_request();
    current_request(const current_request&) = delete;
    current_request& operator=(const current_request&) = delete;

private:
    request* outer_;
};

// The current request, or null.
request* current();
// The current request if it is answered on the socket sock, else null.
request* current_on(int sock);

// Runs answer(request&) for a C function called with a socket: with the
// current request when it is on sock, else with a request made for the
// call over the bare socket (no HEAD, no host chosen).
template <class Answer>
void answer_on(int sock, Answer&& answer) {
    if (request* r = current_on(sock)) {
        answer(*r);
        return;
    }
    connection conn(sock, {}, {}, connection::ownership::borrowed);
    request bare(conn);
    answer(bare);
}

}  // namespace dv

#endif
