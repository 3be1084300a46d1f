// Files and error pages as the request handler sends them.
#include "handler_answer.h"

#include <string_view>

#include "http_etag.h"
#include "http_range.h"
#include "response_error.h"
#include "response_record.h"

namespace dv {

// Turns an opened file, or a step's failure, into what goes out on the request's connection.
// answer_file fills one response record in a fixed order, the validators first, then coding and
// site headers, then the range, which depends on the validators, and sends it. A range that cannot
// be satisfied sends nothing and comes back as a 416 outcome, for answer_error to render. Both
// paths take their configured headers from add_site_headers.
outcome answer_file(request& rq, int fd, const struct stat& st, const char* mime, file_times times,
                    const dv_host::coding* coding, bool varies) {
    response r;
    r.status = dv_http_status(200);
    r.type = mime;
    r.source = body_source::descriptor;
    r.descriptor = fd;
    r.size = static_cast<std::uint64_t>(st.st_size);
    r.head_only = rq.head_only;
    std::string tag;
    if (times == file_times::sent || rq.etag) {
        r.mtime = st.st_mtime;
        r.cmtime = rq.if_modified_since;
    }
    if (rq.etag) {
        tag = file_etag(st, coding != nullptr ? coding->tag : "");
        r.etag = tag;
        if (rq.if_none_match) {
            // If-None-Match decides alone; If-Modified-Since is not looked at.
            r.cmtime = 0;
            r.tag_matched = none_match(*rq.if_none_match, tag);
        }
    }
    if (coding != nullptr) r.headers.emplace_back("Content-Encoding", coding->name);
    if (varies) r.vary = "Accept-Encoding";
    add_site_headers(rq, r);
    // A not-modified answer wins over a range, so this runs only once the validators are set. With
    // ETag off, tag is still empty here. A kind other than unsatisfiable or part leaves the 200
    // with the whole file.
    if (rq.range != nullptr && !is_not_modified(r) && if_range_holds(rq.if_range, r.mtime, tag)) {
        const range_request asked = evaluate_range(rq.range, r.size);
        if (asked.answer == range_request::kind::unsatisfiable)
            return {416, {{"Content-Range", "bytes */" + std::to_string(r.size)}}};
        if (asked.answer == range_request::kind::part) {
            r.status = dv_http_status(206);
            r.range = byte_range{asked.first, asked.last};
        }
    }
    send_response(rq.conn.transport(), r);
    return outcome::done();
}

void add_site_headers(const request& rq, response& r, bool error_page) {
    const dv_host::header_list* list =
        rq.site_headers != nullptr ? rq.site_headers : dv_host::headers_for(rq.host.entry, nullptr);
    if (list == nullptr) return;
    for (const dv_host::configured_header& h : *list) {
        if (!error_page || h.always) r.site_headers.emplace_back(h.name, h.value);
    }
}

void answer_error(request& rq, const outcome& result) { answer_error(rq, result, rq.host); }

void answer_error(request& rq, const outcome& result, const host_choice& host) {
    if (!result.failed()) return;
    std::vector<header_pair> extra;
    extra.reserve(result.headers.size());
    for (const auto& [name, value] : result.headers) extra.emplace_back(name, value);
    // This response is never sent: it only collects the headers marked always, which then follow
    // the step's own pairs.
    response with_site;
    add_site_headers(rq, with_site, true);
    extra.insert(extra.end(), with_site.site_headers.begin(), with_site.site_headers.end());
    send_error_page(rq.conn.transport(), result.status, host.name, host.port, host.entry, extra, rq.head_only);
}

}  // namespace dv
