// The MIME types that the requests of one connection were answered with,
// kept for the next ones: a client mostly asks for files of a few types, and
// a walk of the bundled table (hundreds of patterns, most of them tried for
// an extension that none matches) is the largest part of serving a small
// file. Lives as long as the connection, during which the configuration
// does not change.
#ifndef DV_MIME_MEMO_H
#define DV_MIME_MEMO_H

#include <array>
#include <cstddef>
#include <string>

#include "dv_config.h"

namespace dv {

class mime_memo {
public:
    // dv_get_mime(ext, entry), from the memo when the same question was
    // asked before.
    const char* lookup(const char* ext, dv_config_entry* entry);

private:
    static constexpr std::size_t kSlots = 8;
    struct slot {
        const dv_config_entry* entry = nullptr;  // null: empty
        bool has_ext = false;
        std::string ext;
        // The sizes of the tables asked: a table that grew asks again.
        int host_rows = 0;
        int root_rows = 0;
        const char* mime = nullptr;
    };
    std::array<slot, kSlots> slots_{};
    std::size_t next_ = 0;  // the slot that the next new answer takes
};

}  // namespace dv

#endif
