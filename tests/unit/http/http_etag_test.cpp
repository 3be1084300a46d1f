// Entity tags: how a file's tag is made, and how If-None-Match (weak) and
// If-Range (strong) compare a request's tags with it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "http_etag.h"
#include "http_range.h"

namespace {

constexpr const char* kTag = "\"1f-6-5\"";

TEST(FileEtag, TellsInodeSizeAndNanosecondTimeApartAndEachCoding) {
    struct stat st {};
    st.st_ino = 0x1f;
    st.st_size = 6;
    st.st_mtim.tv_sec = 1;
    st.st_mtim.tv_nsec = 5;
    EXPECT_EQ(dv::file_etag(st), "\"1f-6-3b9aca05\"");
    EXPECT_EQ(dv::file_etag(st, "br"), "\"1f-6-3b9aca05-br\"");
    struct stat later = st;
    later.st_mtim.tv_nsec = 6;  // a change within the same second
    EXPECT_NE(dv::file_etag(later), dv::file_etag(st));
}

TEST(NoneMatch, WeakComparisonOverAList) {
    struct Case {
        const char* value;
        bool matches;
    };
    const Case cases[] = {
        {"\"1f-6-5\"", true},
        {"W/\"1f-6-5\"", true},  // weak comparison: W/ does not matter
        {"*", true},
        {" * ", true},
        {"\"a\", \"1f-6-5\"", true},
        {"\"a,b\", W/\"1f-6-5\"", true},  // a comma inside a tag is part of it
        {",, \"1f-6-5\" ,", true},        // empty list elements
        {"\"a\", \"b\"", false},
        {"\"1f-6-5", false},  // unterminated
        {"1f-6-5", false},    // not quoted
        {"\"1f-6-5\" junk", false},
        {"", false},
        {"\"1F-6-5\"", false},  // opaque tags compare byte for byte
    };
    for (const Case& c : cases) EXPECT_EQ(dv::none_match(c.value, kTag), c.matches) << c.value;
}

TEST(IfRange, TakesATagByStrongComparisonOrADate) {
    EXPECT_TRUE(dv::if_range_holds("\"1f-6-5\"", 0, kTag));
    EXPECT_FALSE(dv::if_range_holds("W/\"1f-6-5\"", 0, kTag));  // weak never matches strongly
    EXPECT_FALSE(dv::if_range_holds("\"other\"", 0, kTag));
    EXPECT_FALSE(dv::if_range_holds("\"1f-6-5\"", 0, ""));  // no tag of ours: no match
    EXPECT_TRUE(dv::if_range_holds("Sun, 06 Nov 1994 08:49:37 GMT", 784111777, kTag));
    EXPECT_TRUE(dv::if_range_holds(nullptr, 0, kTag));
}

}  // namespace
