// The ClientHello scanner for the first reading.
#include "hello_peek.h"

#include <algorithm>

namespace dv_tls {

dv::head_scan hello_scanner::feed(const char* data, std::size_t len) {
    if (decided_) return decision_;
    // Each call must pass only the bytes after those already fed, since they are appended. With
    // 32,000 bytes held, at most 768 more are taken; the cap keeps the subtraction from wrapping.
    seen_.append(data, std::min(len, dv::kMaxClientHelloInput - seen_.size()));
    const auto* bytes = reinterpret_cast<const unsigned char*>(seen_.data());
    if (dv::classify_stream_start(bytes, seen_.size()) == dv::stream_start::plain_http) {
        clear_text_ = true;
        decided_ = true;
        decision_ = dv::head_scan::complete;
        return decision_;
    }
    // The scan starts again from the first byte on each call, because no parse position is kept
    // between calls.
    found_ = dv::client_hello_sni(bytes, seen_.size());
    switch (found_.status) {
    case dv::hello_scan::more:
        // Within the bound, more is needed; at it, the hello is refused.
        if (seen_.size() < dv::kMaxClientHelloInput) return dv::head_scan::more;
        // A decided hello must not keep the result `more`, so found_ goes back to its empty state.
        found_ = {};
        decision_ = dv::head_scan::bad;
        break;
    case dv::hello_scan::name:
    case dv::hello_scan::no_name: decision_ = dv::head_scan::complete; break;
    case dv::hello_scan::bad: decision_ = dv::head_scan::bad; break;
    }
    decided_ = true;
    return decision_;
}

}  // namespace dv_tls
