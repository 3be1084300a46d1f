// The directory answer as a client receives it: the listing byte for byte,
// the index file choice, and files that must never be opened or read whole.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "dv_config.h"
#include "dv_server.h"

namespace {

namespace fs = std::filesystem;

// Every head carries a Date line of the moment it was rendered; it is taken
// out so that the rest compares byte for byte. A head without one reads
// "<no Date>" and compares unequal.
std::string undated(std::string text) {
    const std::size_t end = text.find("\r\n\r\n");
    const std::size_t at = text.find("\r\nDate: ");
    // A match past the blank line belongs to the body and does not count as a header.
    if (at == std::string::npos || at > end) return "<no Date>" + text;
    // The search starts behind the line break that opens the Date line, so it finds the one that
    // ends it. Erasing up to there keeps one break: "A\r\nDate: x\r\nB" becomes "A\r\nB".
    const std::size_t eol = text.find("\r\n", at + 2);
    text.erase(at, eol - at);
    return text;
}

// Runs `serve` on one end of a socket pair and returns what the other end read.
std::string capture(const std::function<void(int)>& serve) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return "socketpair failed";
    // The answer is written from a second thread because a page larger than the socket's buffer
    // would block the writer until somebody reads.
    std::thread server([&] {
        serve(sv[0]);
        // Closing this end gives the read loop its end of file; without it the loop would wait
        // forever.
        close(sv[0]);
    });
    std::string got;
    char buffer[65536];
    ssize_t n;
    while ((n = read(sv[1], buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<std::size_t>(n));
    // The thread uses sv and serve by reference, so it must have finished before this function
    // returns.
    server.join();
    close(sv[1]);
    return undated(got);
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before a server looks at it. Binary mode keeps the byte count exact.
void write_file(const fs::path& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

// The arguments go in as they are, so callers pass href already percent-encoded and shown already
// HTML-escaped. The spaces around the MIME type and size stay even when those are empty, as in
// directory rows.
std::string row(const std::string& icon, const std::string& href, const std::string& shown, const std::string& mime,
                const std::string& size) {
    return "<tr>\n\t<td><img src=\"" + icon + "\" alt=\"icon\"></td>\n\t<td><a href=\"" + href + "\"><code>" + shown +
           "</code></a></td>\n\t<td><code>  " + mime + "  </code></td>\n\t<td><code>  " + size +
           "  </code></td>\n</tr>\n";
}

// Builds the expected answer without a Date line, since capture() has removed it. The Server value
// is read from the global dv_server at the time of the call, so SetUp() must have run.
std::string ok_response(const std::string& type, const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nServer: " + dv_server +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Copies a literal into malloc memory, which lets TearDown() release each table entry with free.
char* text(const char* s) { return strdup(s); }

// Gives each test a new temporary directory and fills the global config.root with a small set of
// rules. The tables own their strings, and the counts say which entries are in use. Since config
// outlives a test, TearDown() has to empty it again or the next test would inherit index files and
// readmes.
class DirectoryIndex : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/dirindex_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::strcpy(dv_server, "Dorv/test");
        dv_config_entry& root = config.root;
        root.hideport = 0;
        root.mimes[0] = {text(".txt"), text("text/plain")};
        root.mime_count = 1;
        root.icons[0] = {text("all"), text("/i/file.png")};
        root.icons[1] = {text("misc/dir"), text("/i/dir.png")};
        root.icons[2] = {text("misc/parent"), text("/i/up.png")};
        root.icon_count = 3;
        // Index files and readmes are served only where the rules allow.
        root.dirs[0] = {text("all"), text((dir_.string() + "/").c_str()), DV_DIR_ALLOW};
        root.dir_count = 1;
    }
    void TearDown() override {
        fs::remove_all(dir_);
        dv_config_entry& root = config.root;
        for (int i = 0; i < root.mime_count; ++i) {
            std::free(root.mimes[i].ext);
            std::free(root.mimes[i].mime);
        }
        for (int i = 0; i < root.icon_count; ++i) {
            std::free(root.icons[i].mime);
            std::free(root.icons[i].icon);
        }
        // SetUp() leaves the index and readme counts alone; they grow through add_index() and
        // add_readme(), and these loops free what was added.
        for (int i = 0; i < root.index_count; ++i) std::free(root.indexes[i]);
        for (int i = 0; i < root.readme_count; ++i) std::free(root.readmes[i]);
        for (int i = 0; i < root.dir_count; ++i) {
            std::free(root.dirs[i].dir);
            std::free(root.dirs[i].name);
        }
        // With the counts at zero, the freed pointers still in the arrays are not reached again.
        root.mime_count = root.icon_count = root.index_count = root.readme_count = root.dir_count = 0;
    }
    // Entries keep the order of the calls, and the tests rely on that order to decide which name
    // is tried first.
    void add_index(const char* name) { config.root.indexes[config.root.index_count++] = text(name); }
    void add_readme(const char* name) { config.root.readmes[config.root.readme_count++] = text(name); }

    // The default host name and the URL path "/d&ir/" contain HTML special characters, so the page
    // shows whether they are escaped. The URL path is independent of the real directory, which is
    // the temporary one with a slash added.
    std::string serve_dir(const char* name = "h<1>", int port = 8080) {
        const std::string path = dir_.string() + "/";
        return capture(
            [&](int sock) { dv_directory_index(nullptr, sock, path.c_str(), "/d&ir/", &config.root, name, port); });
    }

    fs::path dir_;
};

TEST_F(DirectoryIndex, ListingByteForByte) {
    add_readme("README");
    fs::create_directory(dir_ / "sub");
    // 1536 bytes are 1.5 times 1024, hence the "1.5K" in the expected row.
    write_file(dir_ / "a.txt", std::string(1536, 'a'));
    write_file(dir_ / "empty", "");
    write_file(dir_ / "x&y<z>.txt", "xyz");
    // The explicit length of 11 carries the NUL and the text behind it into the file. The page is
    // expected to show just the four bytes before the NUL.
    write_file(dir_ / "README", std::string("<b>&\0hidden", 11));
    // At 32 bytes this name is one over the display limit: the row shows 28 bytes and "...", while
    // the link keeps the whole name.
    const std::string long_name(32, 'l');
    write_file(dir_ / long_name, "1");

    // The parent row comes first, then the subdirectory, then the files by name, whatever order
    // they were created in. README has no row because its text appears below the table. In the
    // last row the same name is percent-encoded in the link and HTML-escaped in the visible text.
    const std::string page =
        "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 3.2 Final//EN\">\n"
        "<html>\n"
        "\t<head>\n"
        "\t\t<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">\n"
        "\t\t<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
        "\t\t<title>Index of /d&amp;ir/</title>\n"
        "\t</head>\n"
        "\t<body>\n"
        "\t\t<h1>Index of /d&amp;ir/</h1>\n"
        "\t\t<hr>\n"
        "\t\t<table border=\"0\">\n"
        "\t\t\t<tr>\n"
        "\t\t\t\t<th></th>\n"
        "\t\t\t\t<th>Filename</th>\n"
        "\t\t\t\t<th>MIME</th>\n"
        "\t\t\t\t<th>Size</th>\n"
        "\t\t\t</tr>\n" +
        row("/i/up.png", "../", "../", "", "") + row("/i/dir.png", "sub/", "sub/", "", "") +
        row("/i/file.png", "a.txt", "a.txt", "text/plain", "1.5K") +
        row("/i/file.png", "empty", "empty", "application/octet-stream", "0") +
        row("/i/file.png", long_name, std::string(28, 'l') + "...", "application/octet-stream", "1") +
        row("/i/file.png", "x%26y%3Cz%3E.txt", "x&amp;y&lt;z&gt;.txt", "text/plain", "3") +
        "\t\t</table>\n"
        "<hr>\n"
        "<pre><code>&lt;b&gt;&amp;</code></pre>\n"
        "\t\t<hr>\n"
        "\t\t<address>Dorv/test Server at h&lt;1&gt; Port 8080</address>\n"
        "\t</body>\n"
        "</html>\n";
    EXPECT_EQ(serve_dir(), ok_response("text/html", page));

    // The rule is changed between two requests; the second page must drop " Port 8080" from the
    // address line.
    config.root.hideport = 1;
    EXPECT_NE(serve_dir().find("\t\t<address>Dorv/test Server at h&lt;1&gt;</address>\n\t</body>"), std::string::npos);
}

TEST_F(DirectoryIndex, FirstIndexThatOpensWinsAndFifosAreNeverOpened) {
    // The names are tried in this order. The first does not exist, the second is a FIFO and the
    // third a directory, so index.txt is sent and index.html is not reached. Its type comes from
    // the ".txt" entry made in SetUp().
    add_index("missing.html");
    add_index("fifo.txt");
    add_index("folder.txt");
    add_index("index.txt");
    add_index("index.html");
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so an
    // attempt would hang the test.
    ASSERT_EQ(mkfifo((dir_ / "fifo.txt").c_str(), 0644), 0);
    fs::create_directory(dir_ / "folder.txt");
    write_file(dir_ / "index.txt", "chosen");
    write_file(dir_ / "index.html", "not chosen");
    // No Last-Modified: an index file is sent without times.
    EXPECT_EQ(serve_dir(), ok_response("text/plain", "chosen"));
}

TEST_F(DirectoryIndex, ReadmeIsShownUpToABoundAndAFifoReadmeDoesNotBlock) {
    add_readme("FIFO");
    add_readme("README");
    ASSERT_EQ(mkfifo((dir_ / "FIFO").c_str(), 0644), 0);
    const std::string listing = serve_dir();
    // The FIFO is taken as the readme (and gets no row) but cannot be shown.
    EXPECT_EQ(listing.find("FIFO"), std::string::npos);
    // The readme section starts with its rule, but no <pre> block follows it.
    EXPECT_NE(listing.find("\t\t</table>\n<hr>\n\t\t<hr>\n"), std::string::npos);

    // With the FIFO gone, the second name in the list becomes the readme.
    fs::remove(dir_ / "FIFO");
    // The bound is 1,048,576 bytes, and the file is 100 bytes longer.
    const std::size_t bound = std::size_t{1} << 20;
    write_file(dir_ / "README", std::string(bound + 100, 'r'));
    const std::string big = serve_dir();
    EXPECT_NE(big.find("<pre><code>" + std::string(bound, 'r') + "</code></pre>\n"), std::string::npos);
    // The check above also passes on its own terms if more text follows elsewhere; a run one byte
    // longer must not occur anywhere in the page.
    EXPECT_EQ(big.find(std::string(bound + 1, 'r')), std::string::npos);
}

TEST_F(DirectoryIndex, UnreadableDirectoryStillGetsAPageWithAnEmptyTable) {
    // The function is called directly because serve_dir() always passes the temporary directory.
    const std::string got = capture(
        [&](int sock) { dv_directory_index(nullptr, sock, "/nonexistent-dir/", "/x/", &config.root, "h", 80); });
    // Searching backwards from position 0 can match at the start alone, so this tests the prefix.
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    // The table ends right after its heading row, without even a row for the parent.
    EXPECT_NE(got.find("\t\t\t</tr>\n\t\t</table>\n\t\t<hr>\n\t\t<address>"), std::string::npos);
}

}  // namespace
