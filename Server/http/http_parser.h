// The request parser's core: a phase machine fed with bytes from a buffer.
// It knows nothing of sockets; dv_http_parse drives it from a connection,
// and tests and fuzz targets feed it directly.
//
//     dv_http_request req;
//     dv::request_parser parser(&req);
//     while (parser.feed(buf, n) == dv::parse_status::more) { ...read more... }
//
// On `done` the record has been filled (its texts are the caller's, freed
// with dv_free_request); on `bad` it has been left empty. Once finished,
// further bytes are ignored and the same status is returned.
#ifndef DV_HTTP_PARSER_H
#define DV_HTTP_PARSER_H

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "dv_http.h"

// The request line and the header block together may take at most this
// many bytes; a longer request is bad.
inline constexpr std::size_t DV_MAX_REQUEST_BYTES = 64 * 1024;
// Longest wait for one read, and the whole time a request may take to
// arrive after its first bytes: a client dribbling bytes cannot hold its
// process for ever.
inline constexpr int DV_READ_TIMEOUT_MS = 5000;
inline constexpr int DV_REQUEST_DEADLINE_MS = 30000;

namespace dv {

enum class parse_status { more, done, bad };

class request_parser {
public:
    // `out` receives the request on success. Its fields are set to null
    // now, without being freed.
    explicit request_parser(dv_http_request* out) noexcept;

    // Consumes bytes up to the end of the header block and adds how many
    // to `used`; what follows the block is left alone, for the next request.
    // Never throws: running out of memory makes the request bad.
    parse_status feed(const char* data, std::size_t len, std::size_t& used) noexcept;
    // The same, for a caller that has no use for the rest.
    parse_status feed(const char* data, std::size_t len) noexcept {
        std::size_t used = 0;
        return feed(data, len, used);
    }

private:
    enum class phase { method, target, version, headers, done, bad };

    std::size_t plain_run(const char* data, std::size_t len) const noexcept;
    void take_run(const char* data, std::size_t len);
    parse_status step(char c);
    parse_status end_request_line();
    void end_header_line();
    parse_status finish();
    parse_status fail();

    dv_http_request* out_;
    phase phase_ = phase::method;
    std::size_t seen_ = 0;     // bytes of the request consumed so far
    int nl_ = 0;               // LF bytes in a row, CR not counting
    bool have_token_ = false;  // the current token has had a byte (maybe NUL)
    std::string method_, target_, version_, line_;
    std::vector<std::pair<std::string, std::string>> headers_;
};

}  // namespace dv

#endif
