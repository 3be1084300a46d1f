// Host names as DNS has them (RFC 9110 section 4.2.3): compared in any
// letter case, a trailing dot ignored; and the split of "name:port" where
// the name may be an IPv6 literal in brackets.
#ifndef DV_HOST_NAME_H
#define DV_HOST_NAME_H

#include <optional>
#include <string_view>

namespace dv {

// Whether two host names name the same host: equal in ASCII letters of any
// case, each without one trailing ".".
bool same_host_name(std::string_view a, std::string_view b);

// "name", "name:port", "[v6]" or "[v6]:port": the name (brackets kept) and
// the text after the colon that ends it, if there is such a colon. A value
// that begins with "[" is split only at a colon right after its "]"; one
// without a "]", or with anything else after it, is all name.
struct name_and_port {
    std::string_view name;
    std::optional<std::string_view> port;
};
name_and_port split_name_and_port(std::string_view value);

}  // namespace dv

#endif
