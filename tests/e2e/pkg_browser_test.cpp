// A real browser on the example site: headless Chromium loads a listing,
// follows a directory link and the "../" link, and every icon on each page
// loads as an image; a UTF-8 text file shows the text it holds. A screenshot of the listing is left in the build
// directory (pkg_browser_listing.png). Chromium is driven through the
// DevTools protocol on a pipe (--remote-debugging-pipe): NUL-terminated
// JSON messages on descriptors 3 (to the browser) and 4 (from it).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <sstream>

#include "../package/pkg_support.h"
#include "dorv_harness.h"
#include "tls_support.h"

namespace dorv::pkg {
namespace {

using ::testing::HasSubstr;

constexpr milliseconds kCallTimeout{15000};
constexpr milliseconds kPageTimeout{15000};
constexpr size_t kReadChunk = 65536;

// A JSON string literal for `text`.
std::string json_quote(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The first string value of `key` in the JSON text `json`, unescaped
// (ASCII escapes only, which is all that our scripts produce).
std::optional<std::string> json_string(std::string_view json, std::string_view key) {
    std::string needle(1, '"');
    needle.append(key).append("\":\"");
    auto at = json.find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    std::string out;
    for (size_t i = at + needle.size(); i < json.size(); ++i) {
        char c = json[i];
        if (c == '"') return out;
        if (c != '\\' || i + 1 >= json.size()) {
            out += c;
            continue;
        }
        char e = json[++i];
        switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'u':
            if (i + 4 < json.size()) {
                out += static_cast<char>(std::stoi(std::string(json.substr(i + 1, 4)), nullptr, 16));
                i += 4;
            }
            break;
        default: out += e; break;
        }
    }
    return std::nullopt;
}

std::string base64_decode(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        int v = value(c);
        if (v < 0) continue;
        bits = (bits << 6) | static_cast<unsigned>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xff);
        }
    }
    return out;
}

// One headless Chromium and the protocol pipe to it.
class Browser {
public:
    ::testing::AssertionResult start(const std::string& exe, const std::string& profile_dir,
                                     const std::string& log_path, const std::vector<std::string>& extra = {}) {
        int to[2], from[2];
        if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0)
            return ::testing::AssertionFailure() << "pipe failed";
        to_browser_ = e2e::Fd(to[1]);
        from_browser_ = e2e::Fd(from[0]);
        e2e::Fd browser_reads(to[0]), browser_writes(from[1]);
        std::vector<std::string> argv{exe,
                                      "--headless",
                                      "--disable-gpu",
                                      "--no-first-run",
                                      "--disable-background-networking",
                                      "--disable-component-update",
                                      "--disable-sync",
                                      "--disable-dev-shm-usage",
                                      "--window-size=900,700",
                                      "--user-data-dir=" + profile_dir,
                                      "--remote-debugging-pipe"};
        // Chromium's sandbox refuses to run as root.
        if (::geteuid() == 0) argv.push_back("--no-sandbox");
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back("about:blank");
        if (!process_.start(exe, argv, log_path, {browser_reads.get(), browser_writes.get()}))
            return ::testing::AssertionFailure() << "cannot start " << exe;
        return ::testing::AssertionSuccess();
    }

    ~Browser() {
        if (process_.alive()) call("Browser.close", "{}", "", milliseconds{2000});
        process_.stop();
    }

    // Sends a command and returns the whole reply to it, or nullopt when
    // none came in time.
    std::optional<std::string> call(std::string_view method, std::string_view params, std::string_view session = "",
                                    milliseconds timeout = kCallTimeout) {
        const int id = next_id_++;
        std::string message = "{\"id\":" + std::to_string(id) + ",\"method\":\"" + std::string(method) +
                              "\",\"params\":" + std::string(params);
        if (!session.empty()) message += ",\"sessionId\":\"" + std::string(session) + "\"";
        message += "}";
        message.push_back('\0');
        if (!e2e::send_all(to_browser_, message)) return std::nullopt;
        const std::string reply_start = "{\"id\":" + std::to_string(id) + ",";
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            for (auto end = buffer_.find('\0'); end != std::string::npos; end = buffer_.find('\0')) {
                std::string one = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                if (one.rfind(reply_start, 0) == 0) return one;
            }
            auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{from_browser_.get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            std::array<char, kReadChunk> chunk;
            ssize_t got = ::read(from_browser_.get(), chunk.data(), chunk.size());
            if (got <= 0) return std::nullopt;
            buffer_.append(chunk.data(), static_cast<size_t>(got));
        }
    }

    // Opens a page target and attaches to it; the session for page commands.
    std::optional<std::string> open_page() {
        auto created = call("Target.createTarget", "{\"url\":\"about:blank\"}");
        auto target = created ? json_string(*created, "targetId") : std::nullopt;
        if (!target) return std::nullopt;
        auto attached = call("Target.attachToTarget", "{\"targetId\":" + json_quote(*target) + ",\"flatten\":true}");
        return attached ? json_string(*attached, "sessionId") : std::nullopt;
    }

    // Evaluates `script` in the page (awaiting a promise) and returns its
    // string result; nullopt on an exception or no answer.
    std::optional<std::string> evaluate(const std::string& session, const std::string& script) {
        auto reply =
            call("Runtime.evaluate",
                 "{\"expression\":" + json_quote(script) + ",\"awaitPromise\":true,\"returnByValue\":true}", session);
        if (!reply || reply->find("\"exceptionDetails\"") != std::string::npos ||
            reply->find("\"error\"") != std::string::npos)
            return std::nullopt;
        return json_string(*reply, "value");
    }

    bool alive() { return process_.alive(); }

private:
    Background process_;
    e2e::Fd to_browser_, from_browser_;
    std::string buffer_;
    int next_id_ = 1;
};

// The script that waits for every image of the page and reports each as
// "src=width", separated by blanks; a width of 0 is an image that failed.
const std::string kImagesScript =
    "(async () => {"
    "  const images = [...document.images];"
    "  await Promise.all(images.map(i => i.complete ? null :"
    "      new Promise(done => { i.onload = done; i.onerror = done; })));"
    "  return images.map(i => i.getAttribute('src') + '=' + i.naturalWidth).join(' ');"
    "})()";

std::string where_script() { return "location.pathname + '|' + document.readyState + '|' + document.title"; }

// Waits until the page shows `path`, fully loaded; its title then.
std::optional<std::string> wait_for_page(Browser& browser, const std::string& session, const std::string& path) {
    std::optional<std::string> title;
    wait_until(
        [&] {
            // Errors while the page is replaced are expected: ask again.
            auto where = browser.evaluate(session, where_script());
            const std::string prefix = path + "|complete|";
            if (where && where->rfind(prefix, 0) == 0) title = where->substr(prefix.size());
            return title.has_value();
        },
        kPageTimeout);
    return title;
}

// Checks that the page's images all loaded; returns their addresses.
std::vector<std::string> loaded_images(Browser& browser, const std::string& session) {
    auto report = browser.evaluate(session, kImagesScript);
    EXPECT_TRUE(report) << "the image script failed";
    std::vector<std::string> sources;
    std::istringstream in(report.value_or(""));
    for (std::string item; in >> item;) {
        auto eq = item.rfind('=');
        EXPECT_NE(eq, std::string::npos) << item;
        if (eq == std::string::npos) continue;
        EXPECT_NE(item.substr(eq + 1), "0") << item << " did not load";
        sources.push_back(item.substr(0, eq));
    }
    return sources;
}

bool click(Browser& browser, const std::string& session, const std::string& href) {
    auto done = browser.evaluate(session, "(() => { const a = document.querySelector('a[href=\"" + href +
                                              "\"]'); if (!a) return 'missing'; a.click(); return 'clicked'; })()");
    return done == "clicked";
}

// Presses the button of the form that asks for `action`.
bool press(Browser& browser, const std::string& session, const std::string& action) {
    auto done =
        browser.evaluate(session, "(() => { const b = document.querySelector('form[action=\"" + action +
                                      "\"] button'); if (!b) return 'missing'; b.click(); return 'pressed'; })()");
    return done == "pressed";
}

TEST(Browser, ListingLinksAndIconsWorkInChromium) {
    std::optional<std::string> chromium = find_program("chromium");
    if (!chromium) chromium = find_program("chromium-browser");
    if (!chromium) GTEST_SKIP() << "Chromium is not installed (Debian package chromium)";

    e2e::TempDir dir;
    e2e::DorvServer server(dir);
    ASSERT_TRUE(server.start(bundled_config()));
    dir.mkdir("profile");
    Browser browser;
    ASSERT_TRUE(browser.start(*chromium, dir / "profile", dir / "chromium.log"));
    auto session = browser.open_page();
    ASSERT_TRUE(session) << "no page from Chromium; its log:\n" << e2e::read_file(dir / "chromium.log").value_or("");
    ASSERT_TRUE(browser.call("Page.enable", "{}", *session));

    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    // The example page's button asks for the directory without its slash;
    // the browser follows the redirect to the listing.
    ASSERT_TRUE(browser.call("Page.navigate", "{\"url\":" + json_quote(base + "/") + "}", *session));
    auto title = wait_for_page(browser, *session, "/");
    ASSERT_TRUE(title);
    EXPECT_EQ(*title, "Dorv HTTPd: it works");
    ASSERT_TRUE(press(browser, *session, "/examples"));
    title = wait_for_page(browser, *session, "/examples/");
    ASSERT_TRUE(title);
    EXPECT_EQ(*title, "Index of /examples/");
    auto icons = loaded_images(browser, *session);
    EXPECT_EQ(icons.size(), 9u);  // one per row: "../", docs/ and seven files
    EXPECT_THAT(icons, ::testing::Contains("/icons/folder.svg"));
    EXPECT_THAT(icons, ::testing::Contains("/icons/back.svg"));

    auto shot = browser.call("Page.captureScreenshot", "{\"format\":\"png\"}", *session);
    ASSERT_TRUE(shot);
    auto png = base64_decode(json_string(*shot, "data").value_or(""));
    EXPECT_EQ(png.substr(0, 4), "\x89PNG");
    std::ofstream(std::string(DORV_BUILD_DIR) + "/pkg_browser_listing.png", std::ios::binary) << png;

    // Into the sub-directory and back through its parent row.
    ASSERT_TRUE(click(browser, *session, "docs/"));
    title = wait_for_page(browser, *session, "/examples/docs/");
    ASSERT_TRUE(title);
    EXPECT_EQ(*title, "Index of /examples/docs/");
    EXPECT_EQ(loaded_images(browser, *session), (std::vector<std::string>{"/icons/back.svg", "/icons/text.svg"}));

    ASSERT_TRUE(click(browser, *session, "../"));
    title = wait_for_page(browser, *session, "/examples/");
    ASSERT_TRUE(title);
    EXPECT_EQ(loaded_images(browser, *session).size(), 9u);

    // The browser asked the server for every page and icon: the bundled
    // configuration's access log tells.
    const std::string access = dir.read("access.log");
    // The example page's button sends a form without fields: "/examples?".
    EXPECT_THAT(access, ::testing::ContainsRegex(R"("GET /examples\?? HTTP/1\.1" 301 -)"));
    EXPECT_THAT(access, HasSubstr("\"GET /examples/docs/ HTTP/1.1\" 200 "));
    EXPECT_THAT(access, HasSubstr("\"GET /icons/back.svg HTTP/1.1\" 200 "));

    // A UTF-8 text file, typed by the bundled MIME table, renders as the
    // text it holds: "Gr\u00fc\u00dfe \u65e5\u672c", percent-encoded by the
    // page so that the comparison stays in ASCII.
    e2e::TempDir text_dir;
    text_dir.write("www/utf8.txt",
                   "Gr\xc3\xbc\xc3\x9f"
                   "e \xe6\x97\xa5\xe6\x9c\xac");
    e2e::DorvServer text_server(text_dir);
    ASSERT_TRUE(text_server.start(e2e::site_config("Include " DORV_SOURCE_DIR "/conf/mime.conf\n")));
    const std::string text_url = "http://127.0.0.1:" + std::to_string(text_server.port()) + "/utf8.txt";
    ASSERT_TRUE(browser.call("Page.navigate", "{\"url\":" + json_quote(text_url) + "}", *session));
    ASSERT_TRUE(wait_for_page(browser, *session, "/utf8.txt"));
    EXPECT_EQ(browser.evaluate(*session, "document.characterSet + '|' + encodeURIComponent(document.body.innerText)"),
              "UTF-8|Gr%C3%BC%C3%9Fe%20%E6%97%A5%E6%9C%AC");
}

// The example site over HTTPS: the bundled configuration with a TLS port
// and a certificate made here. Chromium is told to accept the test CA's
// certificate without trusting it (the rendering is under test, the
// certificate checks are in tls_test).
TEST(Browser, TheExampleSiteRendersOverHttps) {
    std::optional<std::string> chromium = find_program("chromium");
    if (!chromium) chromium = find_program("chromium-browser");
    if (!chromium) GTEST_SKIP() << "Chromium is not installed (Debian package chromium)";
    e2e::TempDir dir;
    e2e::TestCa ca(dir);
    if (!ca.ok()) GTEST_SKIP() << ca.why();
    ASSERT_TRUE(ca.leaf("localhost")) << ca.why();
    e2e::DorvServer server(dir);
    ASSERT_TRUE(server.start(bundled_config([&](std::string& conf) { conf += "ListenTLS ${PORT2}\n" + ca.lines("localhost"); })));
    dir.mkdir("profile");
    Browser browser;
    ASSERT_TRUE(browser.start(*chromium, dir / "profile", dir / "chromium.log", {"--ignore-certificate-errors"}));
    auto session = browser.open_page();
    ASSERT_TRUE(session) << "no page from Chromium; its log:\n" << e2e::read_file(dir / "chromium.log").value_or("");
    ASSERT_TRUE(browser.call("Page.enable", "{}", *session));
    const std::string base = "https://localhost:" + std::to_string(server.port(1));
    ASSERT_TRUE(browser.call("Page.navigate", "{\"url\":" + json_quote(base + "/") + "}", *session));
    auto title = wait_for_page(browser, *session, "/");
    ASSERT_TRUE(title) << server.log();
    EXPECT_EQ(*title, "Dorv HTTPd: it works");
    EXPECT_EQ(browser.evaluate(*session, "location.protocol"), "https:");
    ASSERT_TRUE(press(browser, *session, "/examples"));
    title = wait_for_page(browser, *session, "/examples/");
    ASSERT_TRUE(title);
    EXPECT_EQ(loaded_images(browser, *session).size(), 9u);
    const std::string access = dir.read("access.log");
    EXPECT_THAT(access, HasSubstr("\"GET /icons/back.svg HTTP/1.1\" 200 "));
}

}  // namespace
}  // namespace dorv::pkg
