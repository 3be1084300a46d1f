// The prepared lookups of a listing answer exactly as the plain ones do.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "dv_server.h"
#include "lookup_tables.h"
#include "type_table.h"

namespace {

class TypeTableTest : public LookupTables {};

// Patterns and targets over a few letters, so that plain rows repeat,
// wildcards overlap them and "all" sits anywhere; null rows never apply.
// Every row's value names its row, so an answer names the row that gave it.
const char* const kPatterns[] = {".a", ".b", ".ab", ".a*", "*b", ".?", "all", "*", ".b?", nullptr};
const char* const kTargets[] = {".a", ".b", ".ab", ".ba", ".abb", ".", "", ".c", "a", "all"};
const char* const kRootValues[] = {"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11"};
const char* const kHostValues[] = {"h0", "h1", "h2", "h3", "h4", "h5"};

TEST_F(TypeTableTest, RandomTablesAnswerAsThePlainLookups) {
    std::mt19937 rng(20261222);
    auto pick = [&rng](auto& list) { return list[rng() % std::size(list)]; };
    for (int round = 0; round < 300; ++round) {
        clear();
        const auto root_rows = rng() % std::size(kRootValues);
        const auto host_rows = rng() % std::size(kHostValues);
        for (std::size_t i = 0; i < root_rows; ++i) {
            mime(config.root, pick(kPatterns), rng() % 10 == 0 ? nullptr : kRootValues[i]);
            icon(config.root, pick(kPatterns), kRootValues[i]);
        }
        for (std::size_t i = 0; i < host_rows; ++i) {
            mime(host(), pick(kPatterns), kHostValues[i]);
            icon(host(), pick(kPatterns), rng() % 10 == 0 ? nullptr : kHostValues[i]);
        }
        for (dv_config_entry* entry : {&config.root, &host()}) {
            const dv::type_table table(entry);
            // Each question twice in a row: the second answer comes from
            // the table's memory of the last question.
            for (int question = 0; question < 2 * static_cast<int>(std::size(kTargets)); ++question) {
                const char* target = kTargets[question / 2];
                SCOPED_TRACE("round " + std::to_string(round) + ", target «" + target + "»");
                EXPECT_STREQ(table.mime(target), dv_get_mime(target, entry));
                EXPECT_STREQ(table.icon(target), dv_get_icon(target, entry));
            }
            EXPECT_STREQ(table.mime(nullptr), dv_get_mime(nullptr, entry));
            EXPECT_STREQ(table.icon(nullptr), dv_get_icon(nullptr, entry));
        }
    }
}

TEST_F(TypeTableTest, NamesTakeTheExtensionRule) {
    mime(config.root, "all", "application/x-all");
    mime(config.root, ".txt", "text/plain");
    mime(config.root, ".profile", "text/x-profile");
    const dv::type_table table(&config.root);
    for (const char* name : {"a.txt", "b.tar.txt", ".profile", "noext", "../", "dir/", "a.d/file", "a.d/", "x."}) {
        SCOPED_TRACE(name);
        char* ext = dv_get_extension(name);
        EXPECT_STREQ(table.mime_of_name(name), dv_get_mime(ext, &config.root));
        std::free(ext);
    }
}

}  // namespace
