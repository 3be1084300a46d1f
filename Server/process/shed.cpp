// The 503 response of a listening process: the writer's error page with
// Retry-After, rendered once.
#include "shed.h"

#include <sys/uio.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "cm_alloc.h"
#include "dv_config.h"
#include "response_error.h"
#include "response_record.h"
#include "server.h"

namespace dv_shed {

namespace {

constexpr int kStatus = 503;
// What a client may already have sent is read away before the close (a
// close with unread data would reset the connection and could take the
// response with it); no more than this, and never waiting.
constexpr int kDrainReads = 16;
// Each read takes this much: a small buffer keeps the listener's stack from
// growing by a page (the fork-page rule, HACKING.md).
constexpr std::size_t kDrainChunk = 1024;
// The first bytes of a HEAD request, as the listener may peek at them.
constexpr std::string_view kHeadMethod = "HEAD ";

// All responses end to end, and where each one starts: one block, so that
// the listener's heap grows by as few pages as possible. Each has its Date
// line (at date_at, date_length bytes long), which is sent anew from the
// stack at every answer instead: writing it into the block would dirty a
// page that every later fork copies.
std::string responses;
std::vector<size_t> starts;
std::vector<size_t> date_at;
std::vector<size_t> body_at;  // where the page after the head begins
size_t date_length = 0;
constexpr std::string_view kDateLine = "\r\nDate: ";

std::string build(int port) {
    return dv::render_error_page(kStatus, config.hostname, port, &config.root, {{"Retry-After", "1"}});
}

}  // namespace

void prepare() {
    cm_no_throw([] {
        responses.clear();
        starts.clear();
        date_at.clear();
        body_at.clear();
        date_length = dv::date_line(time(nullptr)).text().size();
        for (int i = 0; i < sockcount; ++i) {
            const size_t start = responses.size();
            starts.push_back(start);
            responses += build(dv::slot_port(config.ports[i]));
            const size_t line = responses.find(kDateLine, start);
            date_at.push_back(line == std::string::npos ? responses.size() : line + 2);
            const size_t head_end = responses.find("\r\n\r\n", start);
            body_at.push_back(head_end == std::string::npos ? responses.size() : head_end + 4);
        }
        starts.push_back(responses.size());
        responses.shrink_to_fit();
    });
}

std::size_t answer(dv::transport& to, int slot) {
    if (slot >= 0 && static_cast<size_t>(slot) + 1 < starts.size()) {
        char* data = responses.data();
        const size_t start = starts[slot];
        const size_t end = starts[slot + 1];
        const size_t at = date_at[slot];
        const dv::date_line now(time(nullptr));
        const std::string_view date = now.text();
        // A TLS client could not read the page in clear text: it only sees
        // the close.
        const bool tls = dv::slot_ssl(config.ports[slot]);
        char sink[kDrainChunk];
        // A HEAD gets the head alone. The only look at what the client sent:
        // a peek at its first bytes, if they have already arrived; the
        // listener never reads them.
        const bool head_only =
            !tls && to.read(sink, kHeadMethod.size(), dv::io_no_wait | dv::io_peek) ==
                        static_cast<ssize_t>(kHeadMethod.size()) &&
            std::memcmp(sink, kHeadMethod.data(), kHeadMethod.size()) == 0;
        const size_t stop = head_only ? body_at[slot] : end;
        const bool dated = at < stop && date.size() == date_length;
        iovec parts[3] = {{data + start, (dated ? at : stop) - start},
                          {const_cast<char*>(date.data()), dated ? date_length : 0},
                          {data + (dated ? at + date_length : stop), dated ? stop - at - date_length : 0}};
        const auto length = static_cast<ssize_t>(stop - start);
        // A fresh socket's send buffer takes the whole page; if it does not,
        // the client only sees the close.
        if (tls || to.write(parts, 3, dv::io_no_wait) == length) {
            // Discarded: the listening process, which keeps root, never
            // holds a byte of a client.
            for (int i = 0; i < kDrainReads && to.read(sink, sizeof sink, dv::io_no_wait | dv::io_discard) > 0; ++i) {}
            to.shutdown_write();
            return stop - body_at[slot];
        }
    }
    return 0;
}

}  // namespace dv_shed
