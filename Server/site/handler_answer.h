// How the request handler answers: each step either sends its response or
// returns the status of an error page, and one place renders that page.
#ifndef DV_HANDLER_ANSWER_H
#define DV_HANDLER_ANSWER_H

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "dv_config.h"

namespace dv {

// What answering one request needs to know of it besides the response.
struct exchange {
    int sock;
    bool head_only;                // a HEAD request: heads without bodies
    time_t if_modified_since = 0;  // 0: none, or none that could be read
    const char* range = nullptr;   // the one Range value; null: none, or several
    const char* if_range = nullptr;
};

// What a step leaves to do: nothing (it has answered, or the request ends
// without a response), or the error page for `status` with these extra
// header pairs.
struct outcome {
    using header_list = std::vector<std::pair<std::string, std::string>>;

    outcome() = default;
    // NOLINTNEXTLINE(google-explicit-constructor): a step returns {404}
    outcome(int page_status, header_list page_headers = {}) : status(page_status), headers(std::move(page_headers)) {}

    bool answered() const { return status == 0; }

    int status = 0;
    header_list headers;
};

// Whether a file is sent with its modification time (Last-Modified, and
// the not-modified rule) or without one.
enum class file_times { sent, none };

// Sends the regular file f (status read into st) with its MIME type: the
// not-modified rule first, then the range that the request asks for. A
// range past the end leaves the 416 page to send.
outcome answer_file(const exchange& ex, FILE* f, const struct stat& st, const char* mime, file_times times);

// The host that an error page names, and whose HidePort setting applies.
struct page_host {
    const char* name;
    int port;
    dv_config_entry* entry;
};

// The one place where a step's error status becomes its page.
void answer_error(const exchange& ex, const outcome& result, const page_host& host);

}  // namespace dv

#endif
