// The MIME and icon lookups of one host entry, prepared for many questions
// in a row: a directory listing asks two for every entry. Each answer is the
// one dv_get_mime and dv_get_icon give; only the time differs. Valid while
// the configuration does not change, so a table lives for one listing.
#ifndef DV_TYPE_TABLE_H
#define DV_TYPE_TABLE_H

#include <string>
#include <string_view>
#include <vector>

#include "dv_config.h"

namespace dv {

class type_table {
public:
    explicit type_table(dv_config_entry* entry);

    // dv_get_mime(ext, entry).
    const char* mime(const char* ext) const;
    // dv_get_mime of the extension of name, without a heap copy of it.
    const char* mime_of_name(const char* name) const;
    // dv_get_icon(mime, entry).
    const char* icon(const char* mime) const;

private:
    // One table of patterns: the rows whose pattern is plain text, sorted by
    // text and then by row, and the rows with a wildcard or "all", in row
    // order. The last applying row wins, so a wildcard row is only tried
    // when it comes after the best plain row.
    struct rows {
        struct plain_row {
            std::string_view text;
            int row;
        };
        std::vector<plain_row> plain;
        std::vector<int> wild;
        std::vector<const char*> patterns;  // by row; null for a row that never applies
        std::vector<const char*> values;
        // Neighbouring entries of a listing mostly share their extension
        // and so their type: the last question is answered again at once.
        mutable std::string last_target;
        mutable const char* last_answer = nullptr;
        mutable bool asked = false;
        const char* find(const char* target) const;
        const char* search(const char* target) const;
    };
    template <typename Row>
    static rows index(const Row* table, int count, char* Row::*pattern, char* Row::*value);

    bool own_tables_;  // the entry is a virtual host, with the root entry behind it
    rows mimes_, icons_, root_mimes_, root_icons_;
};

}  // namespace dv

#endif
