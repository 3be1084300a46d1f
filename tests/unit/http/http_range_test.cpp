// Which part of a body a Range header asks for, and when If-Range lets it.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "http_range.h"

namespace {

using kind = dv::range_request::kind;

// The fields first and last count only where answer is part. Rows with another answer carry 0
// there, and the loop leaves those two fields uncompared.
struct Case {
    const char* value;
    std::uint64_t size;
    kind answer;
    std::uint64_t first, last;
};

// Gives the enumerator as a word, so a failed comparison prints "part" against "whole" instead of
// raw values. The "?" is reached only by a value outside the three enumerators.
std::string name(kind k) {
    switch (k) {
    case kind::whole: return "whole";
    case kind::part: return "part";
    case kind::unsatisfiable: return "unsatisfiable";
    }
    return "?";
}

TEST(EvaluateRange, Table) {
    // The cast comes before the shift because 5 << 30 overflows a 32-bit int. At 5368709120 bytes
    // the body is larger than 2^32, so the row starting at 4294967296 would turn into 0-9 if an
    // offset were cut to 32 bits.
    constexpr std::uint64_t kFiveGiB = std::uint64_t{5} << 30;
    // With this size the last valid offset is kMax - 1, so a start there selects one byte and a
    // start at kMax equals the size and selects none.
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Three outcomes are kept apart. A range reaching past the end is cut to the body, as 0-100 of
    // 100 gives 0-99. A well-formed range that selects no byte is unsatisfiable. A malformed
    // value, another unit or a list of ranges counts as no range at all, giving the whole body.
    const Case cases[] = {
        {nullptr, 100, kind::whole, 0, 0},
        {"bytes=0-0", 100, kind::part, 0, 0},
        {"bytes=0-99", 100, kind::part, 0, 99},
        {"bytes=0-100", 100, kind::part, 0, 99},
        {"bytes=99-", 100, kind::part, 99, 99},
        {"bytes=-1", 100, kind::part, 99, 99},
        {"bytes=-100", 100, kind::part, 0, 99},
        {"bytes=-101", 100, kind::part, 0, 99},
        {" bytes = 3-4 ", 100, kind::part, 3, 4},
        {"Bytes=3-4", 100, kind::part, 3, 4},
        {"bytes=\t3-4\t", 100, kind::part, 3, 4},
        {"bytes=4294967296-4294967305", kFiveGiB, kind::part, 4294967296, 4294967305},
        {"bytes=-18446744073709551616", kFiveGiB, kind::part, 0, kFiveGiB - 1},
        {"bytes=18446744073709551614-", kMax, kind::part, kMax - 1, kMax - 1},
        {"bytes=18446744073709551615-", kMax, kind::unsatisfiable, 0, 0},
        {"bytes=100-", 100, kind::unsatisfiable, 0, 0},
        {"bytes=100-100", 100, kind::unsatisfiable, 0, 0},
        {"bytes=-0", 100, kind::unsatisfiable, 0, 0},
        {"bytes=0-", 0, kind::unsatisfiable, 0, 0},
        {"bytes=-5", 0, kind::unsatisfiable, 0, 0},
        {"bytes=0-1,3-4", 100, kind::whole, 0, 0},
        {"bytes=0-1,", 100, kind::whole, 0, 0},
        {"bytes=4-3", 100, kind::whole, 0, 0},
        {"bytes=", 100, kind::whole, 0, 0},
        {"bytes=-", 100, kind::whole, 0, 0},
        {"bytes=1", 100, kind::whole, 0, 0},
        {"bytes=+1-2", 100, kind::whole, 0, 0},
        {"bytes=1-2-3", 100, kind::whole, 0, 0},
        {"bytes=0x1-2", 100, kind::whole, 0, 0},
        {"bytes=1 -2", 100, kind::whole, 0, 0},
        {"bytes 1-2", 100, kind::whole, 0, 0},
        {"bits=1-2", 100, kind::whole, 0, 0},
        {"bytesx=1-2", 100, kind::whole, 0, 0},
        {"", 100, kind::whole, 0, 0},
    };
    for (const Case& c : cases) {
        // The null row has to be replaced by a word first, since building a std::string from a
        // null pointer is undefined.
        SCOPED_TRACE(std::string(c.value != nullptr ? c.value : "(none)") + " of " + std::to_string(c.size));
        const dv::range_request got = dv::evaluate_range(c.value, c.size);
        EXPECT_EQ(name(got.answer), name(c.answer));
        if (c.answer == kind::part) {
            EXPECT_EQ(got.first, c.first);
            EXPECT_EQ(got.last, c.last);
        }
    }
}

TEST(IfRange, OnlyTheSameDateOfAnExistingLastModified) {
    constexpr time_t kMtime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
    EXPECT_TRUE(dv::if_range_holds(nullptr, kMtime));
    // With no If-Range header there is no condition to fail, so the range holds even when there is
    // no modification time.
    EXPECT_TRUE(dv::if_range_holds(nullptr, 0));
    EXPECT_TRUE(dv::if_range_holds("Sun, 06 Nov 1994 08:49:37 GMT", kMtime));
    EXPECT_FALSE(dv::if_range_holds("Sun, 06 Nov 1994 08:49:38 GMT", kMtime));
    EXPECT_FALSE(dv::if_range_holds("Sun, 06 Nov 1994 08:49:36 GMT", kMtime));
    // This is the same second as kMtime in the older date form, and still no match: only the form
    // used two lines up is accepted.
    EXPECT_FALSE(dv::if_range_holds("Sunday, 06-Nov-94 08:49:37 GMT", kMtime));
    EXPECT_FALSE(dv::if_range_holds("\"etag\"", kMtime));
    EXPECT_FALSE(dv::if_range_holds("", kMtime));
    // Without a Last-Modified nothing can match, not even the epoch.
    EXPECT_FALSE(dv::if_range_holds("Thu, 01 Jan 1970 00:00:00 GMT", 0));
}

}  // namespace
