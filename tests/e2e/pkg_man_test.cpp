// The manual pages render without a single warning, through groff's man
// macros and through man(1) itself, and say what the reader looks for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../package/pkg_support.h"

namespace dorv::pkg {
namespace {

using ::testing::HasSubstr;

struct Page {
    const char* file;
    const char* title_line;
};

const Page kPages[] = {
    {"man/dorv.8", "DORV(8)"},
    {"man/dorv.conf.5", "DORV.CONF(5)"},
    {"man/dorv-precompress.1", "DORV-PRECOMPRESS(1)"},
    {"man/dorv-acme.8", "DORV-ACME(8)"},
};

std::string source(const char* rel) { return std::string(DORV_SOURCE_DIR) + "/" + rel; }

// A control byte renders as nothing, or as garbage: a form feed typed for
// "\\f" once turned a font change into "InP".
TEST(ManualPages, SourcesHoldNoControlBytes) {
    for (const auto& page : kPages) {
        SCOPED_TRACE(page.file);
        auto text = e2e::read_file(source(page.file));
        ASSERT_TRUE(text);
        size_t line = 1;
        for (const char c : *text) {
            if (c == '\n') ++line;
            EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 && c != '\n') << "line " << line;
        }
    }
}

TEST(ManualPages, RenderWithoutWarningsInGroff) {
    auto groff = find_program("groff");
    if (!groff) GTEST_SKIP() << "groff is not installed (Debian package groff)";
    for (const auto& page : kPages) {
        SCOPED_TRACE(page.file);
        // -ww: every warning; -z: no output, only the diagnostics.
        auto r = e2e::run_process(*groff, {"groff", "-man", "-ww", "-z", "-Tutf8", source(page.file)});
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.err, "");
    }
}

TEST(ManualPages, RenderWithManAndHoldTheirSections) {
    auto man = find_program("man");
    if (!man) GTEST_SKIP() << "man is not installed (Debian package man-db)";
    for (const auto& page : kPages) {
        SCOPED_TRACE(page.file);
        auto r = e2e::run_process("/usr/bin/env", {"env", "MANWIDTH=80", "MANPAGER=cat", "PAGER=cat", "MANROFFOPT=-ww",
                                                   "LC_ALL=C.UTF-8", *man, "-l", source(page.file)});
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_THAT(r.out, HasSubstr(page.title_line));
        for (const char* section : {"NAME", "DESCRIPTION", "FILES", "SEE ALSO"})
            EXPECT_THAT(r.out, HasSubstr(std::string("\n") + section + "\n")) << section;
    }
}

}  // namespace
}  // namespace dorv::pkg
