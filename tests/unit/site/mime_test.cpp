// Wildcard matching, MIME and icon lookups, and the extension rule.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "dv_server.h"
#include "lookup_tables.h"

namespace {

// The matcher written as the plain recursion that defines its results.
int reference_match(const char* p, const char* t) {
    for (;;) {
        if (*t == '\0') {
            while (*p == '*') ++p;
            return *p == '\0';
        }
        if (*p == '\0') return 0;
        if (*p == '*') {
            if (p[1] == '\0') return 1;
            return reference_match(p, t + 1) || reference_match(p + 1, t);
        }
        if (*p != '?' && *p != *t) return 0;
        ++p;
        ++t;
    }
}

// Every text of length 0 to max_len over the alphabet.
std::vector<std::string> all_texts(const std::string& alphabet, size_t max_len) {
    std::vector<std::string> out{""};
    for (size_t begin = 0, len = 1; len <= max_len; ++len) {
        const size_t end = out.size();
        for (size_t i = begin; i < end; ++i)
            for (char c : alphabet) out.push_back(out[i] + c);
        begin = end;
    }
    return out;
}

TEST(Wildcard, Examples) {
    struct Case {
        const char* pattern;
        const char* target;
        int match;
    };
    const Case cases[] = {
        {"*", ".html", 1},
        {"*", "text/plain", 1},
        {"*", "", 1},
        {"***", "", 1},
        {"", "", 1},
        {"", ".a", 0},
        {".a", "", 0},
        {"*.gz", ".gz", 1},
        {".gz", ".gz", 1},
        {".g?", ".gz", 1},
        {"html", ".html", 0},
        {".html", ".HTML", 0},
        {"?", ".", 1},
        {"?", "", 0},
        {"?", "ab", 0},
        {"misc/*", "misc/dir", 1},
        {"misc/*", "misc/", 1},
        {"misc/*", "misc", 0},
        {"*/*", "a/b", 1},
        {"*/*", "ab", 0},
        {"a*b*c", "aXbYc", 1},
        {"a*b*c", "aXbYcZ", 0},
        {"*c", "abcbc", 1},
        {"*a?", "aab", 1},
        {"?*?", "a", 0},
        {"?*?", "ab", 1},
        {".htm*", ".html", 1},
        {"*.htm", ".html", 0},
        {"\xE9*", "\xE9t\xE9", 1},
        {"a**b", "ab", 1},
        {"*a*", "bbb", 0},
        {"a*", "a", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("«") + c.pattern + "» vs «" + c.target + "»");
        EXPECT_EQ(dv_wildcard_match(c.pattern, c.target), c.match);
        EXPECT_EQ(reference_match(c.pattern, c.target), c.match);
    }
}

TEST(Wildcard, AgreesWithRecursionOnEverySmallCase) {
    const std::vector<std::string> patterns = all_texts("ab*?", 5);
    const std::vector<std::string> targets = all_texts("ab", 6);
    int disagreements = 0;
    for (const std::string& p : patterns) {
        for (const std::string& t : targets) {
            if (dv_wildcard_match(p.c_str(), t.c_str()) != reference_match(p.c_str(), t.c_str()) &&
                ++disagreements <= 10)
                ADD_FAILURE() << "pattern «" << p << "» target «" << t << "»";
        }
    }
    EXPECT_EQ(disagreements, 0);
}

TEST(Wildcard, AgreesWithRecursionOnRandomLongerCases) {
    std::mt19937 rng(20261222);
    const std::string pattern_chars = "ab.**?";
    const std::string target_chars = "ab.";
    for (int round = 0; round < 20000; ++round) {
        std::string p, t;
        for (int n = std::uniform_int_distribution<int>(0, 9)(rng); n > 0; --n)
            p += pattern_chars[std::uniform_int_distribution<size_t>(0, pattern_chars.size() - 1)(rng)];
        for (int n = std::uniform_int_distribution<int>(0, 12)(rng); n > 0; --n)
            t += target_chars[std::uniform_int_distribution<size_t>(0, target_chars.size() - 1)(rng)];
        ASSERT_EQ(dv_wildcard_match(p.c_str(), t.c_str()), reference_match(p.c_str(), t.c_str()))
            << "pattern «" << p << "» target «" << t << "»";
    }
}

TEST(Wildcard, ManyStarsAgainstLongTargetAnswer) {
    // Patterns whose plain recursion would take exponential time.
    const std::string target(20000, 'a');
    EXPECT_EQ(dv_wildcard_match((std::string(50, '*') + "b").c_str(), target.c_str()), 0);
    std::string alternating;
    for (int i = 0; i < 50; ++i) alternating += "a*";
    EXPECT_EQ(dv_wildcard_match((alternating + "b").c_str(), target.c_str()), 0);
    EXPECT_EQ(dv_wildcard_match((alternating + "a").c_str(), target.c_str()), 1);
    EXPECT_EQ(dv_wildcard_match(std::string(50, '*').c_str(), target.c_str()), 1);
}

TEST(Extension, Table) {
    struct Case {
        const char* name;
        const char* ext;  // null: none
    };
    const Case cases[] = {
        {"/docs/a.tar.gz", ".gz"},
        {"/a.d/file", nullptr},
        {"/README", nullptr},
        {"/.profile", ".profile"},
        {"dir/", nullptr},
        {"sub.d/", nullptr},
        {"name.", "."},
        {"", nullptr},
        {".", "."},
        {"a.HTML", ".HTML"},
        {"noext", nullptr},
        {"/x/y.z/", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char* ext = dv_get_extension(c.name);
        if (c.ext == nullptr)
            EXPECT_EQ(ext, nullptr);
        else
            EXPECT_STREQ(ext, c.ext);
        std::free(ext);
    }
    EXPECT_EQ(dv_get_extension(nullptr), nullptr);
}

class LookupTest : public LookupTables {};

TEST_F(LookupTest, EmptyTablesGiveDefaults) {
    EXPECT_STREQ(dv_get_mime(".html", &config.root), "application/octet-stream");
    EXPECT_STREQ(dv_get_mime(".html", &host()), "application/octet-stream");
    EXPECT_STREQ(dv_get_icon("text/html", &host()), "");
    EXPECT_STREQ(dv_get_icon(nullptr, &host()), "");
}

TEST_F(LookupTest, NoExtensionIgnoresEvenAll) {
    mime(config.root, "all", "text/plain");
    mime(host(), "all", "text/html");
    EXPECT_STREQ(dv_get_mime(nullptr, &config.root), "application/octet-stream");
    EXPECT_STREQ(dv_get_mime(nullptr, &host()), "application/octet-stream");
    icon(host(), "all", "/icons/any.gif");
    EXPECT_STREQ(dv_get_icon(nullptr, &host()), "");
}

TEST_F(LookupTest, LastApplyingEntryWinsAndMatchingIsCaseSensitive) {
    mime(config.root, "*", "application/x-any");
    mime(config.root, ".html", "text/html");
    mime(config.root, ".htm?", "text/x-htmx");
    mime(config.root, ".txt", "text/plain");
    EXPECT_STREQ(dv_get_mime(".html", &config.root), "text/x-htmx");
    EXPECT_STREQ(dv_get_mime(".txt", &config.root), "text/plain");
    EXPECT_STREQ(dv_get_mime(".HTML", &config.root), "application/x-any");
    EXPECT_STREQ(dv_get_mime(".c", &config.root), "application/x-any");
}

TEST_F(LookupTest, HostTableFirstRootOnlyWhenNothingApplied) {
    mime(config.root, ".gz", "application/gzip");
    mime(config.root, ".html", "text/html");
    mime(host(), ".html", "text/x-host-html");
    mime(host(), "html", "never/applies");  // the extension keeps its dot
    EXPECT_STREQ(dv_get_mime(".html", &host()), "text/x-host-html");
    EXPECT_STREQ(dv_get_mime(".gz", &host()), "application/gzip");
    EXPECT_STREQ(dv_get_mime(".zip", &host()), "application/octet-stream");
    EXPECT_STREQ(dv_get_mime(".html", &config.root), "text/html");
}

TEST_F(LookupTest, AllInHostShadowsRootAndCanBeOverridden) {
    mime(config.root, ".gz", "application/gzip");
    mime(host(), "all", "text/plain");
    mime(host(), ".png", "image/png");
    EXPECT_STREQ(dv_get_mime(".gz", &host()), "text/plain");
    EXPECT_STREQ(dv_get_mime(".png", &host()), "image/png");
    EXPECT_STREQ(dv_get_mime(".", &host()), "text/plain");
}

TEST_F(LookupTest, IconsFollowTheSameRules) {
    icon(config.root, "all", "/icons/blank.gif");
    icon(config.root, "text/*", "/icons/text.gif");
    icon(config.root, "misc/dir", "/icons/folder.gif");
    icon(config.root, "misc/parent", "/icons/back.gif");
    icon(host(), "image/*", "/icons/image.gif");
    EXPECT_STREQ(dv_get_icon("text/html", &config.root), "/icons/text.gif");
    EXPECT_STREQ(dv_get_icon("misc/dir", &config.root), "/icons/folder.gif");
    EXPECT_STREQ(dv_get_icon("misc/parent", &host()), "/icons/back.gif");
    EXPECT_STREQ(dv_get_icon("image/png", &host()), "/icons/image.gif");
    EXPECT_STREQ(dv_get_icon("application/zip", &host()), "/icons/blank.gif");
    EXPECT_STREQ(dv_get_icon("Text/html", &config.root), "/icons/blank.gif");
}

TEST_F(LookupTest, PseudoTypesMatchPatterns) {
    icon(host(), "misc/*", "/icons/misc.gif");
    EXPECT_STREQ(dv_get_icon("misc/dir", &host()), "/icons/misc.gif");
    EXPECT_STREQ(dv_get_icon("misc/parent", &host()), "/icons/misc.gif");
    EXPECT_STREQ(dv_get_icon("text/plain", &host()), "");
}

// A one-row table applies exactly when the row's pattern matches (or is "all").
TEST_F(LookupTest, RowAppliesExactlyWhenItsPatternMatches) {
    std::vector<std::string> patterns = all_texts(".a*?", 4);
    patterns.push_back("all");
    patterns.push_back("al");
    patterns.push_back("alll");
    const std::vector<std::string> targets = all_texts(".al", 4);
    for (const std::string& p : patterns) {
        config.root.mime_count = 0;
        mime(config.root, p.c_str(), "x/row");
        for (const std::string& t : targets) {
            const bool expected = p == "all" || reference_match(p.c_str(), t.c_str());
            ASSERT_STREQ(dv_get_mime(t.c_str(), &config.root), expected ? "x/row" : "application/octet-stream")
                << "pattern «" << p << "» target «" << t << "»";
        }
    }
}

TEST_F(LookupTest, ResultsPointIntoTheConfiguration) {
    mime(config.root, ".css", "text/css");
    icon(config.root, "text/css", "/icons/css.gif");
    EXPECT_EQ(dv_get_mime(".css", &host()), config.root.mimes[0].mime);
    EXPECT_EQ(dv_get_icon("text/css", &host()), config.root.icons[0].icon);
    // The default is a constant that stays valid.
    const char* first = dv_get_mime(".none", &host());
    EXPECT_EQ(first, dv_get_mime(".other", &host()));
}

}  // namespace
