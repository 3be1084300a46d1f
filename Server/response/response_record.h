// One response, described whole before a byte of it is written: status,
// type, where the body comes from, its size and range, extra header pairs,
// the times of the not-modified rule, and whether the head goes out alone.
// The C writer functions (dv_process_page and the error page) fill one of
// these and hand it here; so do the request handler's own answers.
#ifndef DV_RESPONSE_RECORD_H
#define DV_RESPONSE_RECORD_H

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "byte_transport.h"
#include "persistence.h"

namespace dv {

// Where the body comes from. A stream is read from its current position; a
// descriptor from its offset 0; a writer makes the body as it sends it. The
// caller keeps each open and alive until the response has been sent.
enum class body_source { none, memory, stream, descriptor, writer };

// A body whose length is known before it is made, and that is made as it
// goes out, so that it is never held whole.
class body_writer {
public:
    // Sends head and then exactly the response's `size` bytes of body;
    // false once the peer went away or stalled. A range is not applied.
    virtual bool send(transport& out, std::string_view head) = 0;

protected:
    body_writer() = default;
    body_writer(const body_writer&) = default;
    body_writer& operator=(const body_writer&) = default;
    ~body_writer() = default;
};

// A part of the body, both ends included: bytes first to last of size.
struct byte_range {
    std::uint64_t first;
    std::uint64_t last;
    std::uint64_t length() const { return last - first + 1; }
};

using header_pair = std::pair<std::string_view, std::string_view>;

struct response {
    std::string_view status;     // the whole status text: "200 OK"
    const char* type = nullptr;  // Content-Type; null sends none
    body_source source = body_source::none;
    const unsigned char* memory = nullptr;
    FILE* stream = nullptr;
    int descriptor = -1;
    body_writer* writer = nullptr;
    // The size of the whole body. 0 means no body and no Content-Length.
    std::uint64_t size = 0;
    // Only this part of the body is sent, as 206 with its Content-Range.
    std::optional<byte_range> range;
    // Sent in order after the standard headers.
    std::vector<header_pair> headers;
    // The configuration's Header lines, after those; a 304 carries them too.
    std::vector<header_pair> site_headers;
    time_t mtime = 0;   // Last-Modified; 0: the body has no time
    time_t cmtime = 0;  // the request's If-Modified-Since; 0: none
    // The entity tag, sent as ETag with the answer and with its 304; empty:
    // none.
    std::string_view etag;
    // Vary, sent with the answer and with its 304; empty: none.
    std::string_view vary;
    // The request's If-None-Match matched the tag: a 304, whatever the times.
    bool tag_matched = false;
    // The answer to a HEAD request: the same head, and no body.
    bool head_only = false;
    // Whether the connection carries another request after this response:
    // as the request handler decided for the request being served.
    persistence persist = current_persistence();
};

// A response of the status `code` whose body is `body`, held in memory
// (which must outlive the response) and sent as `type`.
response memory_response(int code, const char* type, std::string_view body);

// The not-modified rule: both times set, and the body not newer than the
// time that the client has (compared as signed values).
bool not_modified(time_t mtime, time_t cmtime);
// Whether r goes out as a 304: its tag matched, or the not-modified rule.
bool is_not_modified(const response& r);

// The header line "Date: " with the time `now` as an HTTP date (RFC 9110
// section 5.6.7) and CR LF: every response carries it, so that caches can
// tell its age. Built on the stack; empty for a time that has no date.
class date_line {
public:
    explicit date_line(time_t now);
    std::string_view text() const { return {text_, length_}; }

private:
    static constexpr std::size_t kCapacity = 64;
    char text_[kCapacity] = "";
    std::size_t length_ = 0;
};
void append_date_header(std::string& out, time_t now);

// The status line and headers, up to and including the empty line, with the
// not-modified rule applied. The Date follows the Server header. Every head
// ends with the Connection line of its persistence; a kept connection's
// response always tells its length, so a response without a body says
// "Content-Length: 0" there (RFC 9112 section 6.3).
std::string render_head(const response& r);

// The whole response as bytes, for a body held in memory: the head, then
// the body unless the head goes alone. Nothing is sent.
std::string render(const response& r);

// Sends the response through `out`. False when the peer went away or
// stalled before all of it was taken; the caller then just closes.
bool send_response(transport& out, const response& r);

}  // namespace dv

#endif
