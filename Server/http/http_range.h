// Byte ranges of a request (RFC 9110 section 14): which part of a file of a
// known size a Range header asks for, and whether If-Range lets it.
#ifndef DV_HTTP_RANGE_H
#define DV_HTTP_RANGE_H

#include <cstdint>
#include <ctime>
#include <string_view>

namespace dv {

struct range_request {
    enum class kind {
        whole,          // no range, several, or one that does not parse: 200 with all of it
        part,           // one satisfiable range: 206 with bytes first to last
        unsatisfiable,  // one range that lies past the end: 416
    };
    kind answer;
    std::uint64_t first;
    std::uint64_t last;
};

// The answer to the Range value `value` (null: no Range header) for a body
// of `size` bytes. Only the unit "bytes" is known; "bytes=a-b", "bytes=a-"
// and "bytes=-n" are the forms of one range, and a last position past the
// end stands for the end.
range_request evaluate_range(const char* value, std::uint64_t size);

// Whether If-Range lets a range through: with no If-Range (null), always;
// otherwise an HTTP-date equal to the body's Last-Modified time, which must
// exist (0: none), or an entity tag equal to `etag` by strong comparison
// (never without a tag: empty).
bool if_range_holds(const char* value, time_t last_modified, std::string_view etag = {});

}  // namespace dv

#endif
