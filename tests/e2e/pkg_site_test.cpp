// The bundled configuration (conf/dorv.conf with its MIME and icon tables)
// serves the example site as `make run` does: index page, redirect, listing
// with an icon per kind of entry, the readme, the types of the sample files.
// The switched-off examples in it (virtual host, modules) work when they
// are switched on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "../package/pkg_support.h"
#include "dorv_expect.h"
#include "dorv_harness.h"

namespace dorv::pkg {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kSource = DORV_SOURCE_DIR;

std::string source_file(const std::string& rel) {
    auto text = e2e::read_file(kSource + "/" + rel);
    EXPECT_TRUE(text) << rel;
    return text.value_or("");
}

std::vector<std::vector<std::string>> directive_lines(const std::string& text, const std::string& name) {
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Words are split at blanks outside double quotes, as the server does.
        std::vector<std::string> w;
        std::string word;
        bool quoted = false, in_word = false;
        for (char c : line + " ") {
            if (c == '"') {
                quoted = !quoted;
                in_word = true;
            } else if ((c == ' ' || c == '\t') && !quoted) {
                if (in_word) w.push_back(word);
                word.clear();
                in_word = false;
            } else {
                word += c;
                in_word = true;
            }
        }
        if (!w.empty() && w[0] == name) lines.push_back(w);
    }
    return lines;
}

std::string row_start(const std::string& icon, const std::string& name) {
    return "<tr>\n\t<td><img src=\"" + icon + "\" alt=\"icon\"></td>\n\t<td><a href=\"" + name + "\"><code>" + name +
           "</code></a></td>\n\t<td><code>  ";
}

class BundledSite : public ::testing::Test {
protected:
    e2e::TempDir dir;
    e2e::DorvServer server{dir};
};

TEST_F(BundledSite, ServesTheIndexPageAndRedirectsADirectoryWithoutItsSlash) {
    ASSERT_TRUE(server.start(bundled_config()));
    auto index = e2e::get(server.port(), "/");
    EXPECT_EQ(index.status(), 200);
    EXPECT_EQ(index.header("Content-Type").value_or(""), "text/html; charset=utf-8");
    EXPECT_EQ(index.body, source_file("htdocs/index.html"));

    auto redirect = e2e::get(server.port(), "/examples");
    EXPECT_EQ(redirect.status(), 301);
    EXPECT_EQ(redirect.header("Location").value_or(""), "/examples/");

    auto missing = e2e::get(server.port(), "/no-such-page");
    EXPECT_EQ(missing.status(), 404);
}

TEST_F(BundledSite, ListsTheExamplesWithAnIconPerKindAndTheReadmeBelow) {
    ASSERT_TRUE(server.start(bundled_config()));
    auto listing = e2e::get(server.port(), "/examples/");
    ASSERT_EQ(listing.status(), 200);
    struct Row {
        const char* name;
        const char* icon;
        const char* mime;  // the MIME column, without parameters; empty for directories
    };
    const Row rows[] = {
        {"../", "/icons/back.svg", ""},
        {"docs/", "/icons/folder.svg", ""},
        {"hello.txt", "/icons/text.svg", "text/plain"},
        {"notes.md", "/icons/text.svg", "text/markdown"},
        {"page.html", "/icons/text.svg", "text/html"},
        {"picture.svg", "/icons/image.svg", "image/svg+xml"},
        {"tone.wav", "/icons/audio.svg", "audio/x-wav"},
        {"bundle.tar.gz", "/icons/archive.svg", "application/gzip"},
        {"data.json", "/icons/generic.svg", "application/json"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_THAT(listing.body, HasSubstr(row_start(row.icon, row.name) + row.mime + "  </code>"));
    }
    // Directories come first, the parent row before them all.
    EXPECT_LT(listing.body.find("\"../\""), listing.body.find("\"docs/\""));
    EXPECT_LT(listing.body.find("\"docs/\""), listing.body.find("\"hello.txt\""));
    // The readme is shown below the table, not as a row.
    EXPECT_THAT(listing.body, Not(HasSubstr("href=\"README.txt\"")));
    EXPECT_THAT(listing.body, HasSubstr("<pre><code>" + e2e::html_escape(source_file("htdocs/examples/README.txt")) +
                                        "</code></pre>\n"));
}

TEST_F(BundledSite, SendsTheSampleFilesWithTheirTypes) {
    ASSERT_TRUE(server.start(bundled_config()));
    const std::map<std::string, std::string> types = {
        {"/examples/hello.txt", "text/plain; charset=utf-8"},
        {"/examples/page.html", "text/html; charset=utf-8"},
        {"/examples/picture.svg", "image/svg+xml"},
        {"/examples/data.json", "application/json; charset=utf-8"},
        {"/examples/tone.wav", "audio/x-wav"},
        {"/examples/bundle.tar.gz", "application/gzip"},
        {"/examples/docs/manual.txt", "text/plain; charset=utf-8"},
    };
    for (const auto& [path, type] : types) {
        SCOPED_TRACE(path);
        auto r = e2e::get(server.port(), path);
        EXPECT_EQ(r.status(), 200);
        EXPECT_EQ(r.header("Content-Type").value_or(""), type);
        EXPECT_EQ(r.body, source_file("htdocs" + path));
    }
}

TEST_F(BundledSite, EveryConfiguredIconIsServedAsAnImage) {
    ASSERT_TRUE(server.start(bundled_config()));
    std::set<std::string> icons;
    for (const auto& line : directive_lines(source_file("conf/icons.conf"), "Icon")) {
        ASSERT_EQ(line.size(), 3u);
        icons.insert(line[2]);
    }
    ASSERT_FALSE(icons.empty());
    for (const auto& icon : icons) {
        SCOPED_TRACE(icon);
        auto r = e2e::get(server.port(), icon);
        EXPECT_EQ(r.status(), 200);
        EXPECT_EQ(r.header("Content-Type").value_or(""), "image/svg+xml");
        EXPECT_THAT(r.body, HasSubstr("<svg xmlns=\"http://www.w3.org/2000/svg\""));
    }
}

// A mirror of the example site just works: every link it follows answers
// 200 (no redirect to a name wget has already saved as a file, no error
// page), every file it saved is the site's own byte for byte or a listing,
// and every sample file is among them.
TEST_F(BundledSite, WgetMirrorsTheWholeSiteWithoutAnError) {
    const auto wget = find_program("wget");
    if (!wget) GTEST_SKIP() << "wget is not installed (Debian package wget)";
    ASSERT_TRUE(server.start(bundled_config()));
    dir.mkdir("mirror");
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    auto r = e2e::run_process(
        *wget, {"wget", "--no-config", "--no-proxy", "-nv", "-r", "-np", "-nH", "-P", dir / "mirror", url});
    EXPECT_EQ(r.exit_status, 0) << r.err;

    namespace fs = std::filesystem;
    const fs::path site = kSource + "/htdocs";
    const fs::path mirror = dir / "mirror";
    for (const auto& entry : fs::recursive_directory_iterator(mirror)) {
        if (!entry.is_regular_file()) continue;
        const std::string rel = fs::relative(entry.path(), mirror).string();
        SCOPED_TRACE(rel);
        if (fs::exists(site / rel)) {
            EXPECT_EQ(dir.read("mirror/" + rel), source_file("htdocs/" + rel));
        } else {
            // A directory without an index file: its listing.
            ASSERT_EQ(entry.path().filename(), "index.html");
            EXPECT_THAT(dir.read("mirror/" + rel),
                        HasSubstr("<title>Index of /" + fs::relative(entry.path().parent_path(), mirror).string() +
                                  "/</title>"));
        }
    }
    for (const auto& entry : fs::recursive_directory_iterator(site / "examples")) {
        if (!entry.is_regular_file() || entry.path().filename() == "README.txt")
            continue;  // the readme is shown inside its listing, not linked
        EXPECT_TRUE(fs::exists(mirror / fs::relative(entry.path(), site))) << entry.path();
    }
    EXPECT_TRUE(fs::exists(mirror / "index.html"));
    EXPECT_TRUE(fs::exists(mirror / "examples/docs/index.html"));
}

// The MIME table is read whole by the server, within a host's capacity,
// and each of its patterns can match: an extension keeps its dot, and a
// second line for one extension would silently override the first.
TEST(BundledTables, MimeTableHasOneMatchablePatternPerExtension) {
    auto lines = directive_lines(source_file("conf/mime.conf"), "MIMEType");
    EXPECT_GT(lines.size(), 500u);
    EXPECT_LT(lines.size(), 1000u);
    std::set<std::string> seen;
    for (const auto& line : lines) {
        ASSERT_EQ(line.size(), 3u);
        SCOPED_TRACE(line[1]);
        EXPECT_EQ(line[1][0], '.');
        EXPECT_EQ(line[1].find('.', 1), std::string::npos);
        EXPECT_NE(line[2].find('/'), std::string::npos);
        EXPECT_TRUE(seen.insert(line[1]).second) << "listed twice";
    }
}

// What a site is made of gets a type that a browser shows or uses: text as
// UTF-8, and the upper-case names that cameras and phones give their files.
TEST(BundledTables, CommonFilesGetTheTypesBrowsersNeed) {
    e2e::TempDir dir;
    const std::map<std::string, std::string> types = {
        {"notes.txt", "text/plain; charset=utf-8"},
        {"page.html", "text/html; charset=utf-8"},
        {"style.css", "text/css; charset=utf-8"},
        {"app.js", "text/javascript; charset=utf-8"},
        {"app.mjs", "text/javascript; charset=utf-8"},
        {"data.json", "application/json; charset=utf-8"},
        {"app.js.map", "application/json; charset=utf-8"},
        {"site.webmanifest", "application/manifest+json; charset=utf-8"},
        {"README.md", "text/markdown; charset=utf-8"},
        {"config.yaml", "application/yaml"},
        {"config.yml", "application/yaml"},
        {"Cargo.toml", "application/toml"},
        {"clip.3gp", "video/3gpp"},
        {"segment.ts", "video/mp2t"},
        {"IMG_0001.JPG", "image/jpeg"},
        {"IMG_0002.JPEG", "image/jpeg"},
        {"IMG_0003.HEIC", "image/heic"},
        {"SCREEN.PNG", "image/png"},
        {"MVI_0004.MOV", "video/quicktime"},
        {"VID_0005.MP4", "video/mp4"},
        {"SCAN.PDF", "application/pdf"},
        {"OLD.TXT", "text/plain; charset=utf-8"},
        {"INDEX.HTM", "text/html; charset=utf-8"},
        {"BACKUP.ZIP", "application/zip"},
        {"photo.webp", "image/webp"},
        {"font.woff2", "font/woff2"},
        {"module.wasm", "application/wasm"},
    };
    for (const auto& [name, type] : types) dir.write("www/" + name, "x");
    e2e::DorvServer server(dir);
    ASSERT_TRUE(server.start(e2e::site_config("Include " + kSource + "/conf/mime.conf\n")));
    for (const auto& [name, type] : types) {
        SCOPED_TRACE(name);
        EXPECT_EQ(e2e::get(server.port(), "/" + name).header("Content-Type").value_or(""), type);
    }
}

TEST_F(BundledSite, VirtualHostExampleServesItsOwnTreeWithoutThePort) {
    ASSERT_TRUE(server.start(bundled_config([](std::string& conf) {
        EXPECT_TRUE(replace_once(conf, "\nBeginIf False\nBeginVirtualHost", "\nBeginIf True\nBeginVirtualHost"));
    })));
    auto r =
        e2e::parse_response(e2e::fetch(server.port(), e2e::make_request("GET", "/", {{"Host", "www.example.test"}})));
    EXPECT_EQ(r.status(), 200);
    EXPECT_THAT(r.body, HasSubstr(row_start("/icons/folder.svg", "docs/")));
    EXPECT_THAT(r.body, HasSubstr("Server at www.example.test</address>"));
    // Other hosts still get the main site.
    EXPECT_EQ(e2e::get(server.port(), "/").body, source_file("htdocs/index.html"));
}

TEST_F(BundledSite, ModuleExamplesHideBackupsAndAliasADirectory) {
    ASSERT_TRUE(server.start(bundled_config([](std::string& conf) {
        const std::string modules = std::string(DORV_BUILD_DIR) + "/modules/";
        for (const char* line : {"LoadModule build/modules/mod_denypath.so\n", "DenyPath *~ *.bak /.git \"/.git/*\"\n",
                                 "LoadModule build/modules/mod_alias.so\n", "Alias /samples/ /examples/\n"}) {
            std::string on = line;
            replace_once(on, "build/modules/", modules);
            EXPECT_TRUE(replace_once(conf, std::string("\n#") + line, "\n" + on)) << line;
        }
    })));
    auto aliased = e2e::get(server.port(), "/samples/hello.txt");
    EXPECT_EQ(aliased.status(), 200);
    EXPECT_EQ(aliased.body, source_file("htdocs/examples/hello.txt"));
    // Refused before the file is looked for, so a missing backup gets 403 too.
    EXPECT_EQ(e2e::get(server.port(), "/examples/hello.txt.bak").status(), 403);
    EXPECT_EQ(e2e::get(server.port(), "/index.html~").status(), 403);
    EXPECT_EQ(e2e::get(server.port(), "/.git/config").status(), 403);
    EXPECT_EQ(e2e::get(server.port(), "/.git").status(), 403);
    EXPECT_EQ(e2e::get(server.port(), "/examples/hello.txt").status(), 200);
}

}  // namespace
}  // namespace dorv::pkg
