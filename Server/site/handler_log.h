// The access line of one request. Without any AccessLog the server's own
// line goes to the log stream as the request arrives, before the host, the
// modules or the file are considered. With one, what the line needs of the
// request is kept as it arrived (a module may change the request), and the
// line is written once the response has gone out, with its status and size,
// to the log of the host that answered.
#ifndef DV_HANDLER_LOG_H
#define DV_HANDLER_LOG_H

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "dv_config.h"
#include "dv_http.h"
#include "request.h"

namespace dv {

class request_log {
public:
    // `started`: when the connection's process began on the request.
    request_log(const dv_http_request& req, int listen_port, std::chrono::steady_clock::time_point started);

    // Writes the line for the response `sent`, answered by `entry` for the
    // host name `host_name`; nothing when the line went out at the start.
    void finish(const sent_response& sent, const dv_config_entry* entry, const char* host_name) const;

private:
    bool deferred_ = false;
    std::chrono::steady_clock::time_point started_;
    int port_ = 0;
    std::string client_;
    std::string default_time_;
    std::string time_;
    std::string method_;
    std::string path_;
    std::optional<std::string> query_;
    std::string version_;
    std::string agent_;
    std::vector<std::optional<std::string>> headers_;
};

}  // namespace dv

#endif
