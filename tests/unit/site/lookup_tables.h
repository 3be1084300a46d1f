// A fixture for the MIME and icon lookups: fills the tables of the root
// entry and of one virtual host from literals that the lookups only read,
// and empties them again around every test.
#ifndef DORV_TESTS_LOOKUP_TABLES_H
#define DORV_TESTS_LOOKUP_TABLES_H

#include <gtest/gtest.h>

#include "dv_config.h"

class LookupTables : public testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear() {
        config.root.mime_count = config.root.icon_count = 0;
        host().mime_count = host().icon_count = 0;
    }
    static dv_config_entry& host() { return config.vhosts[0]; }
    static void mime(dv_config_entry& e, const char* ext, const char* type) {
        e.mimes[e.mime_count++] = dv_mime_entry{const_cast<char*>(ext), const_cast<char*>(type)};
    }
    static void icon(dv_config_entry& e, const char* pattern, const char* address) {
        e.icons[e.icon_count++] = dv_icon_entry{const_cast<char*>(pattern), const_cast<char*>(address)};
    }
};

#endif
