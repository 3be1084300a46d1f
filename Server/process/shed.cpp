// The 503 response of a listening process: the writer's error page with
// Retry-After, rendered once.
#include "shed.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cm_alloc.h"
#include "dv_config.h"
#include "response_error.h"
#include "server.h"

namespace dv_shed {

namespace {

constexpr int kStatus = 503;
// What a client may already have sent is read away before the close (a
// close with unread data would reset the connection and could take the
// response with it); no more than this, and never waiting.
constexpr int kDrainReads = 4;

// All responses end to end, and where each one starts: one block, so that
// the listener's heap grows by as few pages as possible.
std::string responses;
std::vector<size_t> starts;

std::string build(int port) {
    return dv::render_error_page(kStatus, config.hostname, port, &config.root, {{"Retry-After", "1"}});
}

}  // namespace

void prepare() {
    cm_no_throw([] {
        responses.clear();
        starts.clear();
        for (int i = 0; i < sockcount; ++i) {
            starts.push_back(responses.size());
            responses += build(dv::slot_port(config.ports[i]));
        }
        starts.push_back(responses.size());
        responses.shrink_to_fit();
    });
}

void answer(dv::transport& to, int slot) {
    if (slot >= 0 && static_cast<size_t>(slot) + 1 < starts.size()) {
        const char* data = responses.data() + starts[slot];
        const size_t length = starts[slot + 1] - starts[slot];
        // A fresh socket's send buffer takes the whole page; if it does not,
        // the client only sees the close.
        if (to.write(data, length, dv::io_no_wait) == static_cast<ssize_t>(length)) {
            char sink[4096];
            for (int i = 0; i < kDrainReads && to.read(sink, sizeof sink, dv::io_no_wait) > 0; ++i) {}
            to.shutdown_write();
        }
    }
}

}  // namespace dv_shed
