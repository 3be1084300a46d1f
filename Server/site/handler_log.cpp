// Access lines: the server's own at the start, or a configured log's at the
// end.
#include "handler_log.h"

#include <cstring>
#include <ctime>

#include "access_log.h"
#include "client_address.h"
#include "cm_log.h"
#include "handler_request.h"
#include "net_address.h"

namespace dv {

namespace {

// Produces one access line per request, at a moment that dv_access::any() decides when the object
// is made. If it is false, the constructor writes the line and finish does nothing. Otherwise the
// constructor copies the request's texts, and finish joins them with the response's status, size
// and elapsed time for the log of the answering entry. A missing text becomes an empty string, but
// a missing query or logged header stays distinct from an empty one.
const char* text_or_empty(const char* s) { return s != nullptr ? s : ""; }

}  // namespace

request_log::request_log(const dv_http_request& req, int listen_port, std::chrono::steady_clock::time_point started)
    : deferred_(dv_access::any()), started_(started), port_(listen_port) {
    const time_t now = time(nullptr);
    if (!deferred_) {
        // The line is made where it is written: "[stamp]  - [time] ...".
        constexpr std::size_t kLineReserve = 256;  // a line with a usual agent
        std::string line;
        line.reserve(kLineReserve);
        // The bracket opened here is closed by append_access_request, whose text starts with "]",
        // so only the time may come between.
        cm::append_forced_line(line, " - [");
        append_default_access_time(line, now);
        append_access_request(line, text_or_empty(req.method), text_or_empty(req.path), text_or_empty(req.version),
                              text_or_empty(last_header(req.headers, "User-Agent")));
        cm::write_forced_line(line);
        return;
    }
    client_ = address_text(client_address());
    default_time_ = default_access_time(now);
    time_ = access_time(now);
    method_ = text_or_empty(req.method);
    path_ = text_or_empty(req.path);
    if (req.query != nullptr) query_ = req.query;
    version_ = text_or_empty(req.version);
    agent_ = text_or_empty(last_header(req.headers, "User-Agent"));
    // A header that the request lacks still takes a slot, so positions in headers_ match those in
    // logged_header_names().
    for (const std::string& name : dv_access::logged_header_names()) {
        const char* value = last_header(req.headers, name.c_str());
        headers_.push_back(value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
}

void request_log::finish(const sent_response& sent, const dv_config_entry* entry, const char* host_name) const {
    if (!deferred_) return;
    access_record record;
    record.client = client_;
    record.time = time_;
    record.default_time = default_time_;
    record.method = method_;
    record.path = path_;
    // The record points into this object here and for the headers, so it must not outlive it.
    record.query = query_ ? query_->c_str() : nullptr;
    record.version = version_;
    record.in_headers = &headers_;
    record.out_head = sent.head;
    record.status = sent.status;
    // Status 0 drops the size, even if sent carries one.
    record.body = sent.status != 0 ? sent.body : std::nullopt;
    // The steady clock keeps a change of the system time out of the duration; 1.5 ms gives 1500.
    record.micros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started_).count();
    record.server_name = entry != nullptr && entry->name != nullptr ? entry->name : config.hostname;
    record.host_name = text_or_empty(host_name);
    record.port = port_;
    const dv_access::host_log* log = dv_access::log_for(entry);
    if (log == nullptr) {
        // A host without a log of its own while others have one: the
        // server's own line, where it always goes.
        const std::string line = access_line(default_time_, method_, path_, version_, agent_);
        cm_force_log(line.c_str());
        return;
    }
    dv_access::write_line(*log, render_access_line(log->format, record));
}

}  // namespace dv
