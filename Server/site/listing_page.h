// A generated directory listing, held as its sorted names, their statuses
// and the readme's text: the page's length is known before a byte of it is
// made, and its rows are made as they are sent. So a listing's memory grows
// with its entries and their names, never with the page.
#ifndef DV_LISTING_PAGE_H
#define DV_LISTING_PAGE_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "byte_transport.h"
#include "cm_alloc.h"
#include "dv_config.h"
#include "response_record.h"
#include "type_table.h"

namespace dv {

class listing_page final : public body_writer {
public:
    // The listing of the directory at `path`, shown as `req_path`, with the
    // footer naming host `name` and `port`. Reads the directory, every
    // entry's status and the readme; a directory that cannot be read is
    // listed empty. May throw std::bad_alloc.
    listing_page(const char* path, const char* req_path, dv_config_entry* entry, const char* name, int port);

    // The page's length in bytes.
    std::uint64_t length() const { return length_; }

    // head, then the page in pieces of about 64 KiB as they are made.
    bool send(transport& out, std::string_view head) override;

private:
    // What the listing needs of one entry's status, read once. An entry
    // whose status cannot be read is listed as a file without a size.
    struct entry_status {
        std::uint64_t size : 62;
        std::uint64_t known : 1;
        std::uint64_t directory : 1;
    };

    // The rows in their order: directories first, the readme left out.
    template <typename Each>
    void each_row(Each&& each) const;
    std::uint64_t row_length(std::size_t i) const;
    void append_row(std::string& out, std::size_t i) const;

    cm_word_list items_;
    std::size_t count_ = 0;
    std::vector<entry_status> statuses_;
    type_table types_;
    // The readme's position in items_, or count_ for none.
    std::size_t readme_;
    bool readme_opened_ = false;
    std::string readme_text_;
    // The page's fixed parts: before the rows, after them up to the readme,
    // and from the readme on.
    std::string top_;
    std::string below_table_;
    std::string bottom_;
    std::uint64_t length_ = 0;
};

}  // namespace dv

#endif
