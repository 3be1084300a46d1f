// The generated directory listing, byte for byte.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "dorv_expect.h"
#include "dorv_harness.h"
#include "listen_support.h"

namespace dorv::e2e {
namespace {

using namespace std::chrono_literals;

using ::testing::EndsWith;
using ::testing::HasSubstr;

const std::string kIcons =
    "Icon all /i/generic.png\n"
    "Icon text/* /i/text.png\n"
    "Icon misc/dir /i/dir.png\n"
    "Icon misc/parent /i/back.png\n";

// 31 bytes with the slash: shown whole; 32 bytes: cut.
const std::string kName31 = "g123456789012345678901234567890";
// The letter and 31 digits make 32 bytes, one past what is shown whole. A cut file name keeps 28
// bytes and gains "...", which makes 31 again.
const std::string kName32 = "f1234567890123456789012345678901";
// The slash counts toward the limit. The cut form keeps 27 bytes and ends in ".../", 31 bytes in
// all, so a cut directory still shows its slash.
const std::string kDir32 = "d123456789012345678901234567890";  // 31 + "/" = 32

// Builds one directory whose entries sit on the edges of the listing's rules: name length, size
// units, escaping, hidden and linked entries. Tests configure the server first and then compare
// the reply with fixture_rows() or with pages they describe themselves.
class ListingTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir.mkdir("www/list/a");
        dir.mkdir("www/list/a-b");
        dir.mkdir("www/list/" + kDir32);
        dir.write("www/list/B.txt", "B");
        // The markup is there on purpose: the expected page is given this text as it stands.
        // README is a readme only when a ReadmeFile line names it; otherwise it is an ordinary
        // entry.
        dir.write("www/list/README", "<b>Hello</b> & welcome\n");
        dir.write("www/list/empty", "");
        dir.write("www/list/" + kName31, "");
        dir.write("www/list/" + kName32, "");
        // The sizes straddle the unit steps: 1023 stays a plain number, 1024 becomes 1.0K and 1536
        // becomes 1.5K.
        dir.make_sized("www/list/k1023.bin", 1023);
        dir.make_sized("www/list/k1024.bin", 1024);
        dir.make_sized("www/list/k1536.bin", 1536);
        dir.make_sized("www/list/m1.bin", 1048576);
        // One byte short of 1M, so the unit is still K: 1048575 / 1024 is 1023.999, which rounds
        // to 1024.0K and not to 1.0M.
        dir.make_sized("www/list/m1023.bin", 1048575);
        dir.make_sized("www/list/g5.bin", 5LL << 30);
        dir.make_sized("www/list/t1.bin", 1LL << 40);
        dir.write("www/list/x&y<z>.txt", "xyz");
        // Names with a leading dot are listed like the others.
        dir.write("www/list/.hidden", "hi");
        // A link to a directory is listed as a directory.
        ASSERT_EQ(::symlink("a", (dir / "www/list/link").c_str()), 0);
    }

    // The rows in page order: parent, directories, files, each group in byte order. Directories
    // sort with their slash, so "a-b/" comes before "a/" because "-" is below "/". An empty second
    // field means the name is shown whole. README has no row here, so these rows fit only a
    // configuration that makes it the readme; any entry added in SetUp needs its row here and
    // changes the counts in the MaxListingEntries test.
    std::vector<ListingRow> fixture_rows() const {
        return {
            {"../", "", "/i/back.png", "", ""},
            {"a-b/", "", "/i/dir.png", "", ""},
            {"a/", "", "/i/dir.png", "", ""},
            {kDir32 + "/", kDir32.substr(0, 27) + ".../", "/i/dir.png", "", ""},
            {"link/", "", "/i/dir.png", "", ""},
            {".hidden", "", "/i/generic.png", "application/octet-stream", "2"},
            {"B.txt", "", "/i/text.png", "text/plain", "1"},
            {"empty", "", "/i/generic.png", "application/octet-stream", "0"},
            {kName32, kName32.substr(0, 28) + "...", "/i/generic.png", "application/octet-stream", "0"},
            {kName31, "", "/i/generic.png", "application/octet-stream", "0"},
            {"g5.bin", "", "/i/generic.png", "application/octet-stream", "5.0G"},
            {"k1023.bin", "", "/i/generic.png", "application/octet-stream", "1023"},
            {"k1024.bin", "", "/i/generic.png", "application/octet-stream", "1.0K"},
            {"k1536.bin", "", "/i/generic.png", "application/octet-stream", "1.5K"},
            {"m1.bin", "", "/i/generic.png", "application/octet-stream", "1.0M"},
            {"m1023.bin", "", "/i/generic.png", "application/octet-stream", "1024.0K"},
            {"t1.bin", "", "/i/generic.png", "application/octet-stream", "1.0T"},
            {"x&y<z>.txt", "", "/i/text.png", "text/plain", "3"},
        };
    }

    // Declared before the server, which is built from it; members are destroyed in reverse, so the
    // server goes first and the directory after it.
    TempDir dir;
    DorvServer server{dir};
};

// Compares the whole response, head included. The If-Modified-Since date lies a day ahead (86400
// seconds), which a page with a modification time would meet with a 304.
TEST_F(ListingTest, PageListsParentThenDirectoriesThenFilesWithReadmeBelow) {
    // The MIME column shows the media type without its parameters.
    ASSERT_TRUE(
        server.start(site_config("MIMEType .txt \"text/plain ; charset=utf-8\"\nReadmeFile README\n" + kIcons)));
    const std::string page =
        listing_page("/list/", fixture_rows(), std::string("<b>Hello</b> & welcome\n"), "127.0.0.1", server.port());
    // No Last-Modified, and never a 304.
    EXPECT_EQ(fetch(server.port(), make_request("GET", "/list/",
                                                {{"Host", local_host(server.port())},
                                                 {"If-Modified-Since", http_date(time(nullptr) + 86400)}})),
              file_response("text/html", page, 0));
    // A real client gets the same page.
    auto r = curl({"http://" + local_host(server.port()) + "/list/"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, page);
}

// The cut follows plain name order over files and directories together, before directories are
// grouped first. Capitals and the dot sort below lowercase letters, so ".hidden", "B.txt" and
// "README" are among the first four although the page puts directories above them.
TEST_F(ListingTest, MaxListingEntriesCutsALongerListingWithALineThatSaysSo) {
    // No ReadmeFile is set, so README counts as an entry: 4 directories, 13 other files and README
    // make 18, and 18 - 4 leaves the 14 in the expected line.
    ASSERT_TRUE(server.start(site_config("MaxListingEntries 4\n" + kIcons)));
    const Response r = parse_response(fetch(server.port(), "GET /list/ HTTP/1.0\r\n\r\n"));
    ASSERT_EQ(r.status(), 200);
    // 18 entries besides "../": the first 4 in name order are listed.
    EXPECT_NE(r.body.find("\t\t</table>\n\t\t<p>This listing shows the first 4 entries; 14 more are not shown.</p>\n"),
              std::string::npos)
        << r.body;
    // The parent row is outside the limit and stays on a cut page.
    EXPECT_NE(r.body.find("href=\"../\""), std::string::npos);
    EXPECT_NE(r.body.find("href=\".hidden\""), std::string::npos);
    // Searched in its escaped form, since that is how the page would show it. The name sorts last
    // of all, so any cut must drop it.
    EXPECT_EQ(r.body.find("x&amp;y"), std::string::npos) << "an entry past the cut is listed";
    // Exactly at the limit nothing is cut.
    write_config(server, site_config("MaxListingEntries 18\n" + kIcons));
    ::kill(server.pid(), SIGHUP);
    // The first " running..." line comes from the start and the second from the reload. Without
    // this wait the next request could still be answered under the old limit of 4.
    ASSERT_TRUE(wait_until([&] { return count_of(server.log(), " running...") == 2; }, 10s));
    EXPECT_EQ(parse_response(fetch(server.port(), "GET /list/ HTTP/1.0\r\n\r\n")).body.find("not shown"),
              std::string::npos);
}

// IconsDirectory serves /icons/ for a document root without icons of its
// own, under the access rules of the icons' own directory.
class IconsDirectoryTest : public ::testing::Test {
protected:
    // Each icon has its own text, so a body tells which file was served. The tree under own/ has a
    // text.svg but no folder.svg, which lets a test tell a root's own icon from a missing one.
    // Nothing under www/ is named icons.
    void SetUp() override {
        dir.write("icons/folder.svg", "<svg>folder</svg>");
        dir.write("icons/text.svg", "<svg>text</svg>");
        dir.write("icons/back.svg", "<svg>back</svg>");
        dir.write("www/site/notes.txt", "n");
        dir.mkdir("www/site/sub");
        dir.write("own/icons/text.svg", "<svg>own</svg>");
        dir.write("own/list/a.txt", "a");
    }
    // The default rules open the icons' directory to all; passing an empty string leaves the
    // directive in place without any access rule.
    static std::string icons(std::string_view rules = "BeginDirectory ${DIR}/icons\nAllow all\nEndDirectory\n") {
        return std::string(
                   "IconsDirectory ${DIR}/icons/\nIcon all /icons/text.svg\nIcon misc/dir /icons/folder.svg\n"
                   "Icon misc/parent /icons/back.svg\n") +
               std::string(rules);
    }
    TempDir dir;
    DorvServer server{dir};
};

// Follows each image address found on the page, as a browser would, and compares the answer with
// the file on disk.
TEST_F(IconsDirectoryTest, EveryIconOfAListingOnAFreshRootIsAnswered) {
    ASSERT_TRUE(server.start(site_config(icons())));
    const Response page = get(server.port(), "/site/");
    ASSERT_EQ(page.status(), 200);
    // The iterators below refer to this expression and to page.body, so both must be named objects
    // that outlive the loop.
    const std::regex img(R"re(<img src="([^"]*)")re");
    int images = 0;
    for (auto it = std::sregex_iterator(page.body.begin(), page.body.end(), img); it != std::sregex_iterator(); ++it) {
        const std::string src = (*it)[1];
        SCOPED_TRACE(src);
        const Response icon = get(server.port(), src);
        EXPECT_EQ(icon.status(), 200);
        // Drops the leading "/icons" and puts the directory's name in its place: "/icons/text.svg"
        // is read from "icons/text.svg".
        EXPECT_EQ(icon.body, dir.read("icons" + src.substr(std::string("/icons").size())));
        ++images;
    }
    // The count keeps the test from passing on a page where the expression finds no image at all.
    EXPECT_EQ(images, 3);  // ../, sub/ and notes.txt
    EXPECT_EQ(get(server.port(), "/icons/none.svg").status(), 404);
}

// Runs each configuration on a server of its own over the shared directory; the fixture's server
// is not started here.
TEST_F(IconsDirectoryTest, RulesRootsOfTheirOwnAndTheDefault) {
    struct Case {
        std::string name;
        std::string config;
        std::string target;
        int status;
        std::string body;
    };
    // This root has an Allow for its own tree, so a 404 in the cases below speaks of a missing
    // file and not of a refused one.
    const std::string own_host =
        "BeginVirtualHost own.test\nDocumentRoot ${DIR}/own\nBeginDirectory ${DIR}/own\nAllow all\n"
        "EndDirectory\nEndVirtualHost\n";
    const std::vector<Case> cases = {
        // Without the directive nothing changes: the site has no /icons/.
        {"unset", "", "/icons/text.svg", 404, ""},
        // The icons' directory needs an Allow like any other.
        {"no-rule", icons(""), "/icons/text.svg", 403, ""},
        {"served", icons(), "/icons/text.svg", 200, "<svg>text</svg>"},
        // A virtual host with a root of its own reaches them too, under the
        // root entry's rule for their directory.
        {"vhost", icons() + "BeginVirtualHost v.test\nDocumentRoot ${DIR}/www/site\nEndVirtualHost\n",
         "/icons/text.svg", 200, "<svg>text</svg>"},
        // A root with icons of its own keeps them, and its missing ones.
        {"own", icons() + own_host, "/icons/text.svg", 200, "<svg>own</svg>"},
        {"own-missing", icons() + own_host, "/icons/folder.svg", 404, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DorvServer site(dir);
        ASSERT_TRUE(site.start(site_config(c.config)));
        // The case's name picks the Host header: "vhost" asks v.test, names that begin with "own"
        // ask own.test, and the rest use the plain request. Renaming a case can therefore change
        // what it tests.
        const std::string host = c.name == "vhost" ? "v.test" : c.name.starts_with("own") ? "own.test" : "";
        const Response r = host.empty()
                               ? get(site.port(), c.target)
                               : parse_response(fetch(site.port(), make_request("GET", c.target, {{"Host", host}})));
        EXPECT_EQ(r.status(), c.status);
        // Error pages have bodies too, but the table leaves them empty, so only a 200 is compared.
        if (c.status == 200) {
            EXPECT_EQ(r.body, c.body);
        }
        site.stop();
    }
}

// Covers both settings with a host that matches no virtual host and needs escaping, and with one
// that matches v.test. The directory asked for is empty, so "../" is its only row.
TEST_F(ListingTest, FooterFollowsHidePortAndEscapesTheHost) {
    // The virtual host has no setting of its own: the root's decides.
    for (const bool hide : {false, true}) {
        SCOPED_TRACE(hide ? "HidePort" : "ports shown");
        DorvServer site(dir);
        ASSERT_TRUE(site.start(site_config(std::string(hide ? "HidePort\n" : "") + "BeginVirtualHost v.test\n"
                                                                                   "DocumentRoot ${DIR}/www\n"
                                                                                   "EndVirtualHost\n")));
        // The footer's port is the one the client named in Host, 5 here, not the port the server
        // listens on.
        const std::optional<int> port = hide ? std::nullopt : std::optional<int>(5);
        for (const std::string host : {"a<b>&c", "v.test"}) {
            SCOPED_TRACE(host);
            auto r = parse_response(fetch(site.port(), make_request("GET", "/list/a/", {{"Host", host + ":5"}})));
            EXPECT_EQ(r.status(), 200);
            // No icons configured: the image has an empty address.
            EXPECT_EQ(r.body, listing_page("/list/a/", {{"../", "", "", "", ""}}, std::nullopt, host, port));
        }
    }
}

// ReadmeFile names README first, yet NOTES is chosen: the order of the entries decides, not the
// order in the directive.
TEST_F(ListingTest, OnlyTheFirstReadmeMetIsShownUpToItsFirstNulByte) {
    dir.write("www/two/README", "readme");
    // The length is given because a plain literal would end at the NUL: 5 bytes of "notes", the
    // NUL and 6 of "hidden" make 12.
    dir.write("www/two/NOTES", std::string("notes\0hidden", 12));
    ASSERT_TRUE(server.start(site_config("ReadmeFile README NOTES\n")));
    auto r = get(server.port(), "/two/");
    // NOTES sorts first: it is the readme; README gets a row.
    EXPECT_EQ(r.body,
              listing_page("/two/", {{"../", "", "", "", ""}, {"README", "", "", "application/octet-stream", "6"}},
                           std::string("notes"), "127.0.0.1", server.port()));
}

// The root listing offers "../" like any other. For the second page the target decodes to
// "/<t>&/", and the decoded path must be escaped again in both the title and the heading.
TEST_F(ListingTest, TheTopOfTheTreeHasAParentRowAndTitlesAreEscaped) {
    dir.write("www/<t>&/f", "");
    ASSERT_TRUE(server.start(site_config(kIcons)));
    auto r = get(server.port(), "/");
    EXPECT_THAT(r.body, HasSubstr("<title>Index of /</title>"));
    EXPECT_THAT(r.body, HasSubstr("<tr>\n\t<td><img src=\"/i/back.png\" alt=\"icon\"></td>\n"
                                  "\t<td><a href=\"../\"><code>../</code></a></td>\n"));
    auto escaped = get(server.port(), "/%3Ct%3E&/");
    EXPECT_THAT(escaped.body, HasSubstr("<title>Index of /&lt;t&gt;&amp;/</title>"));
    EXPECT_THAT(escaped.body, HasSubstr("<h1>Index of /&lt;t&gt;&amp;/</h1>"));
}

// A directory of 3,001 entries and a readme of about 140 KB: the page goes
// out in many pieces, and every byte still sits where the rows put it, with
// the length told before; HEAD gets that length alone; a cut page keeps its
// line, and a kept connection reads its next response right after the page.
class LargeListingTest : public ::testing::Test {
protected:
    static constexpr int kDirectories = 300;
    static constexpr int kFiles = 2700;
    static constexpr int kSizeStep = 150;  // file sizes cycle through 0, 150, ... 900 bytes
    // Seven sizes against four name endings: the two cycles share no factor, so 28 files in a row
    // cover every pairing. The largest size, 900, stays below 1024 and is therefore shown as plain
    // digits.
    static constexpr int kSizes = 7;
    // 37 bytes; with the letter and four digits a name has 42, well past the 31 that are shown
    // whole.
    static constexpr std::string_view kLong = "-abcdefghijklmnopqrstuvwxyz0123456789";

    void SetUp() override {
        for (int i = 0; i < kDirectories; ++i) dir.mkdir("www/big/" + dir_name(i));
        for (int i = 0; i < kFiles; ++i)
            dir.write("www/big/" + file_name(i), std::string(static_cast<std::size_t>(file_size(i)), 'x'));
        dir.write("www/big/README", readme());
    }

    // `lead`, then i in four digits, then `tail`.
    static std::string numbered(char lead, int i, std::string_view tail) {
        std::string text(1, lead);
        const std::string digits = std::to_string(i);
        // Pads to a fixed width so that byte order equals number order, which rows() relies on: 7
        // with lead "d" becomes "d0007". The number must have at most four digits, since the
        // subtraction is unsigned and would wrap.
        text.append(4 - digits.size(), '0').append(digits).append(tail);
        return text;
    }
    static std::string dir_name(int i) { return numbered('d', i, i % 2 == 0 ? " &x" : ""); }
    // Names that escape in the link and on the page, that are cut, and
    // that have no type.
    static std::string file_name(int i) {
        static constexpr std::string_view kSuffixes[] = {".txt", " a&b<c>.txt", kLong, "%\xc3\xa9#"};
        return numbered('f', i, kSuffixes[i % 4]);
    }
    // Evaluated from left to right: for 9 the remainder is 2, which gives 300 bytes.
    static int file_size(int i) { return i % kSizes * kSizeStep; }
    static std::string readme() {
        std::string text;
        // 17 bytes a line, 136,000 in all.
        for (int i = 0; i < 8000; ++i) text += "<b>one & two</b>\n";
        return text;
    }

    // The rows of the first `files` files, after "../" and every directory.
    static std::vector<ListingRow> rows(int files) {
        std::vector<ListingRow> out = {{"../", "", "/i/back.png", "", ""}};
        for (int i = 0; i < kDirectories; ++i) out.push_back({dir_name(i) + "/", "", "/i/dir.png", "", ""});
        for (int i = 0; i < files; ++i) {
            const std::string name = file_name(i);
            // The first two of the four endings are the ones with .txt, so this must follow the
            // order of kSuffixes.
            const bool text = i % 4 < 2;
            std::string shown;
            // The same cut as for kName32: file 2 is shown as "f0002-abcdefghijklmnopqrstuv...".
            // Directory names here are too short to need it.
            if (name.size() > 31) shown = name.substr(0, 28).append("...");
            out.push_back({name, shown, text ? "/i/text.png" : "/i/generic.png",
                           text ? "text/plain" : "application/octet-stream", std::to_string(file_size(i))});
        }
        return out;
    }
    std::string page(int files, std::string_view cut_line = "") const {
        std::string text = listing_page("/big/", rows(files), readme(), "127.0.0.1", server.port());
        if (!cut_line.empty()) {
            const std::string table_end = "\t\t</table>\n";
            // Puts the line right behind the table and above the readme, so it depends on
            // listing_page closing the table with exactly these bytes.
            text.insert(text.find(table_end) + table_end.size(), cut_line);
        }
        return text;
    }
    std::string config(std::string_view extra) const {
        return site_config("MIMEType .txt \"text/plain; charset=utf-8\"\nReadmeFile README\n" + kIcons +
                           std::string(extra));
    }

    TempDir dir;
    DorvServer server{dir};
};

TEST_F(LargeListingTest, ThePageIsByteExactAndHeadTellsItsLength) {
    ASSERT_TRUE(server.start(config("")));
    const std::string expected = page(kFiles);
    // Guards the fixture itself: were the rows or the readme made smaller, the page might no
    // longer need many pieces and the test would lose its point.
    ASSERT_GT(expected.size(), 600000U);
    const std::vector<std::pair<std::string, std::string>> host = {{"Host", local_host(server.port())}};
    EXPECT_EQ(fetch(server.port(), make_request("GET", "/big/", host)), file_response("text/html", expected, 0));
    // The same head as for GET, with the full page's length, and no body after it.
    EXPECT_EQ(fetch(server.port(), make_request("HEAD", "/big/", host)),
              file_response("text/html", expected, 0, kSignature, true));
}

// Both requests are sent at once. A page longer or shorter than its Content-Length would shift the
// start of the second response.
TEST_F(LargeListingTest, ACutPageOnAKeptConnectionIsFollowedByTheNextResponse) {
    ASSERT_TRUE(server.start(config("KeepAlive on\nMaxListingEntries 2000\n")));
    // In name order README, the directories and the first 1,699 files are
    // the first 2,000; README then is the readme and gets no row.
    const std::string expected =
        page(1699, "\t\t<p>This listing shows the first 2000 entries; 1001 more are not shown.</p>\n");
    const std::string host = "Host: " + local_host(server.port()) + "\r\n";
    // Only the second request asks for the close, so the first must leave the connection open, and
    // the close marks the end of the bytes to check.
    const RawReply reply = round_trip(server.port(), "GET /big/ HTTP/1.1\r\n" + host + "\r\nGET /big/ HTTP/1.1\r\n" +
                                                         host + "Connection: close\r\n\r\n");
    ASSERT_TRUE(reply.closed);
    // A view into reply.bytes that moves forward one response at a time; reply must stay alive as
    // long as it is used.
    std::string_view rest = reply.bytes;
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "first" : "second");
        const Response r = parse_response(rest);
        ASSERT_EQ(r.status(), 200);
        const std::optional<std::string> length = r.header("Content-Length");
        ASSERT_TRUE(length.has_value());
        ASSERT_EQ(*length, std::to_string(expected.size()));
        // Must come before the slicing: remove_prefix has no defined result when told to drop more
        // bytes than are left.
        ASSERT_GE(rest.size(), r.head.size() + expected.size());
        EXPECT_EQ(rest.substr(r.head.size(), expected.size()), expected);
        rest.remove_prefix(r.head.size() + expected.size());
    }
    EXPECT_TRUE(rest.empty()) << rest.size() << " bytes after the second page";
}

}  // namespace
}  // namespace dorv::e2e
