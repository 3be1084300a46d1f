// The first look at a request head, done as root before the parser: the
// Host scanner. It must never crash or run past its bound, must give the
// same answer however the bytes are cut into pieces (a socket delivers any
// pieces), and for every head the parser accepts it must have ended at the
// same byte and found the same Host lines as the parser: otherwise the
// process would take one host's user and then serve (or refuse) another.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cm_log.h"
#include "dv_http.h"
#include "fuzz_check.h"
#include "handler_request.h"
#include "http_parser.h"
#include "preread.h"

namespace {

struct scanned {
    dv::head_scan status;
    std::size_t lines;
    std::string host;
};

scanned scan_in_pieces(std::string_view in, std::size_t piece) {
    dv::head_scanner scanner;
    dv::head_scan s = dv::head_scan::more;
    for (std::size_t at = 0; at < in.size() && s == dv::head_scan::more; at += piece)
        s = scanner.feed(in.data() + at, std::min(piece, in.size() - at));
    return {s, scanner.host_lines(), scanner.host()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    cm_do_log = false;
    if (size == 0) return 0;
    // The first byte picks a piece size; the rest is the head.
    const std::size_t piece = 1 + data[0] % 17;
    const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

    const scanned whole = scan_in_pieces(in, in.size() == 0 ? 1 : in.size());
    const scanned cut = scan_in_pieces(in, piece);
    FUZZ_CHECK(whole.status == cut.status && whole.lines == cut.lines && whole.host == cut.host,
               "the scan depends on how the bytes are cut (piece %zu)", piece);
    FUZZ_CHECK(whole.lines > 0 || whole.host.empty(), "a Host value without a Host line");

    dv_http_request req;
    dv::request_parser parser(&req);
    const dv::parse_status parsed = parser.feed(in.data(), in.size());
    if (parsed == dv::parse_status::done) {
        FUZZ_CHECK(whole.status == dv::head_scan::complete, "the parser accepted a head the scanner did not finish");
        const std::size_t lines = dv::header_count(req.headers, "Host");
        FUZZ_CHECK(lines == whole.lines, "Host lines: parser %zu, scanner %zu", lines, whole.lines);
        const char* host = dv::last_header(req.headers, "Host");
        FUZZ_CHECK(host == nullptr || whole.host == host, "Host: parser \"%s\", scanner \"%s\"", host,
                   whole.host.c_str());
    } else if (parsed == dv::parse_status::more) {
        // The parser wants more bytes: the scanner has not finished either,
        // or it has found a head the parser will refuse.
        FUZZ_CHECK(whole.status != dv::head_scan::complete, "the scanner finished a head the parser has not");
    }
    dv_free_request(&req);
    return 0;
}
