// Accept-Encoding (RFC 9110 section 12.5.3): how much a request wants each
// content coding, q-values included.
#ifndef DV_HTTP_CODING_H
#define DV_HTTP_CODING_H

#include <optional>
#include <string_view>

namespace dv {

// The weight, 0 to 1000, that an Accept-Encoding value (nullopt: no such
// header) gives the coding `name` ("br", "gzip"): its own entry, else "*",
// else 0. "x-gzip" counts as "gzip". A q of 0 refuses; a value that does
// not parse refuses every coding.
int coding_weight(const std::optional<std::string_view>& accept, std::string_view name);

}  // namespace dv

#endif
