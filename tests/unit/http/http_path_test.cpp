// Target clean-up, dot segments, query split and percent-decoding, each on
// its own.
#include "http_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

struct text_case {
    std::string in, out;
};

TEST(HttpPath, CollapseSlashes) {
    const std::vector<text_case> cases = {
        {"", ""}, {"/", "/"}, {"//", "/"}, {"/a///b//", "/a/b/"}, {"a//b?c//d", "a/b?c/d"}};
    for (const auto& c : cases) EXPECT_EQ(dv::collapse_slashes(c.in), c.out) << c.in;
}

TEST(HttpPath, RemoveDotSegments) {
    const std::vector<text_case> cases = {
        {"/", "/"},
        {"/..", "/"},
        {"/../..", "/"},
        {"/a/../..", "/"},
        {"/a/..", "/"},
        {"/a/b/..", "/a/"},
        {"/a/b/", "/a/b/"},
        {"/a/./b", "/a/b"},
        {"/a/b/../c", "/a/c"},
        {"/.", "/"},
        {"/./", "/"},
        {"/a/.", "/a/"},
        {"/.../..a/.b/a..", "/.../..a/.b/a.."},
        {"/a//../b", "/a/b"},  // the empty segment is the one removed
        {"/a//b", "/a//b"},    // runs of "/" are not touched
        {"/a/b/c/../../d", "/a/d"},
    };
    for (const auto& c : cases) EXPECT_EQ(dv::remove_dot_segments(c.in), c.out) << c.in;
}

TEST(HttpPath, SplitQuery) {
    auto s = dv::split_query("/x?a?b");
    EXPECT_EQ(s.path, "/x");
    EXPECT_EQ(s.query, "a?b");
    s = dv::split_query("/x?");
    EXPECT_EQ(s.path, "/x");
    EXPECT_EQ(s.query, "");
    s = dv::split_query("/x");
    EXPECT_EQ(s.path, "/x");
    EXPECT_FALSE(s.query.has_value());
}

TEST(HttpPath, PercentDecode) {
    const std::vector<text_case> cases = {
        {"/a%2F%2Fb", "/a//b"},
        {"/%2e%2E", "/.."},
        {"/%41%6a%6A", "/Ajj"},
        {"/a%5cb%5Cc", "/abc"},  // decoded backslash dropped
        {"/a\\b", "/ab"},        // literal backslash dropped
        {"/a%00b%zzc", "/abc"},  // decoded NUL adds nothing
        {"/a%g1", "/a\x01"},
        {"/a%1g", "/a\x10"},
        {"/a%", "/a"},
        {"/a%4", "/a@"},  // missing second digit counts 0
        {"/%%41",
         "/\x04"
         "1"},  // "%%4" decodes to 0x04, then "1"
        {"/%3F", "/?"},
        {"/%ff%80", "/\xff\x80"},
        {"/%", "/"},
    };
    for (const auto& c : cases) EXPECT_EQ(dv::percent_decode(c.in), c.out) << c.in;
}

}  // namespace
