// How the request handler answers: each step passes the request on, has
// answered it, or leaves the status of an error page, and one place renders
// that page.
#ifndef DV_HANDLER_ANSWER_H
#define DV_HANDLER_ANSWER_H

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "dv_config.h"
#include "request.h"
#include "response_record.h"

namespace dv {

// What a step leaves to do: `pass`, the next step's turn; `done`, nothing
// (it has answered, or the request ends without a response); `error`, the
// error page for `status` with these extra header pairs.
struct outcome {
    using header_list = std::vector<std::pair<std::string, std::string>>;
    enum class kind { pass, done, error };

    static outcome pass() { return outcome(kind::pass); }
    static outcome done() { return outcome(kind::done); }
    // NOLINTNEXTLINE(google-explicit-constructor): a step returns {404}
    outcome(int page_status, header_list page_headers = {})
        : what(kind::error), status(page_status), headers(std::move(page_headers)) {}

    bool passed() const { return what == kind::pass; }
    bool failed() const { return what == kind::error; }

    kind what;
    // For `error`: the page's status (a code without a text of its own,
    // 0 among them, gets the 400 page) and its extra header pairs.
    int status = 0;
    header_list headers;

private:
    explicit outcome(kind k) : what(k) {}
};

// Whether a file is sent with its modification time (Last-Modified, and
// the not-modified rule) or without one. A host with ETag on sends every
// file with its time and tag.
enum class file_times { sent, none };

// Adds the configuration's Header lines that apply to the request's answer
// to r: all of them, or for an error page only those marked always.
void add_site_headers(const request& rq, response& r, bool error_page = false);

// Sends the regular file f (status read into st) with its MIME type: the
// not-modified rule first, then the range that the request asks for. A
// range past the end leaves the 416 page to send.
// `coding` names the content coding of f, a precompressed sibling (null:
// none); `varies` says that the answer depends on Accept-Encoding.
outcome answer_file(request& rq, int fd, const struct stat& st, const char* mime, file_times times,
                    const dv_host::coding* coding = nullptr, bool varies = false);

// The one place where a step's error becomes its page, naming the
// request's host. Nothing for the other results.
void answer_error(request& rq, const outcome& result);
// The same, naming `host`.
void answer_error(request& rq, const outcome& result, const host_choice& host);

}  // namespace dv

#endif
