// Reads one request from a connection and feeds it to the parser core.
#include "http.h"

#include <poll.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "cm_log.h"
#include "http_parser.h"

namespace {

constexpr int kParsed = 0;
constexpr int kBad = 1;
constexpr int kTimeout = -1;

using clock_type = std::chrono::steady_clock;

int timed_out(dv_http_request* req) {
    cm_log("HTTP", "Timeout, disconnecting");
    dv_free_request(req);
    return kTimeout;
}

}  // namespace

namespace dv {

int http_parse(connection& conn, dv_http_request* req, void (*waiting)()) noexcept {
    request_parser parser(req);
    // The whole request must have arrived this long after its first bytes.
    // Most requests come in one read, so the clock is only read once a
    // second one is needed.
    std::optional<clock_type::time_point> deadline;
    short events = POLLIN | POLLPRI;
    for (;;) {
        if (conn.buffered_size() > 0) {
            std::size_t used = 0;
            const parse_status status = parser.feed(conn.buffered(), conn.buffered_size(), used);
            conn.consume(used);
            switch (status) {
            case parse_status::done: return kParsed;
            case parse_status::bad: return kBad;
            case parse_status::more: break;
            }
            if (!deadline) deadline = clock_type::now() + std::chrono::milliseconds(conn.limits().request_ms);
        }
        if (waiting != nullptr) {
            waiting();
            waiting = nullptr;
        }
        int wait_ms = conn.limits().read_timeout_ms;
        if (deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - clock_type::now()).count();
            if (left <= 0) return timed_out(req);
            wait_ms = static_cast<int>(std::min<long long>(wait_ms, left));
        }
        const int ready = wait_for(conn.transport(), events, wait_ms);
        if (ready <= 0) return timed_out(req);
        if ((ready & ~POLLPRI) == 0) {
            // Urgent data alone: a plain receive would block on it for ever,
            // so from now on only ordinary data counts as readable.
            events = POLLIN;
            continue;
        }
        if (conn.fill() <= 0) {
            dv_free_request(req);
            return kBad;
        }
    }
}

}  // namespace dv

extern "C" void dv_free_request(dv_http_request* req) {
    if (req == nullptr) return;
    std::free(req->method);
    std::free(req->path);
    std::free(req->query);
    if (req->headers != nullptr) {
        for (char** h = req->headers; *h != nullptr; ++h) std::free(*h);
        std::free(req->headers);
    }
    std::free(req->body);
    std::free(req->version);
    req->method = req->path = req->query = req->version = req->body = nullptr;
    req->headers = nullptr;
}
