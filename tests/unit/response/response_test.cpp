// The response writer and error pages, read back byte for byte from the
// other end of a socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "dv_config.h"
#include "dv_server.h"
#include "request.h"
#include "response_error.h"
#include "response_record.h"

namespace {

const std::string kSignature = "Dorv/2.03C (Cygwin)";
const std::string kServerLine = "Server: " + kSignature + "\r\n";
// Every head ends so: the connection closes after its one response.
const std::string kEnd = "Connection: close\r\n\r\n";
// RFC 9110's example date.
constexpr time_t kMtime = 784111777;
const std::string kLastModified = "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n";

// Every head carries a Date line of the moment it was rendered; it is taken
// out so that the rest compares byte for byte. A head without one reads
// "<no Date>" and compares unequal.
std::string undated(std::string text) {
    const std::size_t end = text.find("\r\n\r\n");
    const std::size_t at = text.find("\r\nDate: ");
    if (at == std::string::npos || at > end) return "<no Date>" + text;
    const std::size_t eol = text.find("\r\n", at + 2);
    constexpr std::size_t kDateLength = 29;  // "Sun, 06 Nov 1994 08:49:37 GMT"
    if (eol - at - std::strlen("\r\nDate: ") != kDateLength) return "<bad Date>" + text;
    text.erase(at, eol - at);
    return text;
}

// Runs `respond` on one end of a socket pair and returns everything the
// other end received up to the close.
std::string wire(const std::function<void(int)>& respond) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return "socketpair failed";
    std::string got;
    std::thread reader([&] {
        char buf[65536];
        for (ssize_t n; (n = read(fds[1], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    });
    respond(fds[0]);
    close(fds[0]);
    reader.join();
    close(fds[1]);
    return undated(got);
}

// What the record's writer puts on the wire for r.
std::string sent(const dv::response& r) {
    return wire([&](int s) {
        dv::socket_transport out(s);
        dv::send_response(out, r);
    });
}

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return s;
}

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

struct file_closer {
    void operator()(FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

file_ptr temp_file(const std::string& content) {
    file_ptr f(std::tmpfile());
    std::fwrite(content.data(), 1, content.size(), f.get());
    std::rewind(f.get());
    return f;
}

class Response : public ::testing::Test {
protected:
    void SetUp() override { std::snprintf(dv_server, sizeof dv_server, "%s", kSignature.c_str()); }

    // The response for an `size`-byte body from memory, for comparisons.
    static std::string expected(const std::string& status, const std::string& body,
                                const std::string& type = "text/plain") {
        std::string head = "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\n" + kServerLine;
        if (!body.empty()) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        return head + kEnd + body;
    }
};

TEST_F(Response, HeadersInOrderThenBody) {
    char* extra[] = {const_cast<char*>("X-One"), const_cast<char*>("1"), const_cast<char*>("Location"),
                     const_cast<char*>("/a/"), nullptr};
    const std::string got = wire([&](int s) {
        _dv_process_page(nullptr, s, "200 OK", "text/plain", nullptr, bytes("hello"), 5, extra, kMtime, kMtime - 1);
    });
    EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + kServerLine + "Content-Length: 5\r\n" +
                       kLastModified + "X-One: 1\r\nLocation: /a/\r\nConnection: close\r\n\r\nhello");
}

TEST_F(Response, LastModifiedDates) {
    const std::vector<std::pair<time_t, std::string>> rows = {
        {1, "Thu, 01 Jan 1970 00:00:01 GMT"},          {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {1766368923, "Mon, 22 Dec 2025 02:02:03 GMT"}, {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
        {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
    };
    for (const auto& [mtime, date] : rows) {
        EXPECT_EQ(
            wire([&](int s) { dv_process_page(nullptr, s, "200 OK", nullptr, nullptr, bytes("x"), 1, mtime, 0); }),
            "HTTP/1.1 200 OK\r\n" + kServerLine + "Content-Length: 1\r\nLast-Modified: " + date +
                "\r\nConnection: close\r\n\r\nx")
            << mtime;
    }
}

TEST_F(Response, NotModifiedRule) {
    char* extra[] = {const_cast<char*>("X"), const_cast<char*>("y"), nullptr};
    const std::string full = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + kServerLine + "Content-Length: 5\r\n" +
                             kLastModified + "X: y\r\nConnection: close\r\n\r\nhello";
    const std::string bare = "HTTP/1.1 304 Not Modified\r\n" + kServerLine + kEnd;
    struct row {
        time_t mtime, cmtime;
        bool not_modified;
    };
    const std::vector<row> rows = {
        {kMtime, kMtime, true}, {kMtime, kMtime + 100, true}, {kMtime, kMtime - 1, false}, {kMtime, 0, false},
        {-5, 3, true},  // signed comparison
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.mtime) + " vs " + std::to_string(r.cmtime));
        const std::string got = wire([&](int s) {
            _dv_process_page(nullptr, s, "200 OK", "text/plain", nullptr, bytes("hello"), 5, extra, r.mtime, r.cmtime);
        });
        if (r.not_modified) {
            EXPECT_EQ(got, bare);
        } else {
            EXPECT_EQ(got, full);
        }
    }
    // No mtime: never 304, and no Last-Modified.
    EXPECT_EQ(
        wire([](int s) { dv_process_page(nullptr, s, "200 OK", "text/plain", nullptr, bytes("hello"), 5, 0, kMtime); }),
        expected("200 OK", "hello"));
    // The stream of a 304 is not touched.
    file_ptr f = temp_file("content");
    EXPECT_EQ(
        wire([&](int s) { dv_process_page(nullptr, s, "200 OK", "text/plain", f.get(), nullptr, 7, kMtime, kMtime); }),
        bare);
    EXPECT_EQ(ftell(f.get()), 0);
}

TEST_F(Response, EmptyBodyAndRedirect) {
    // Size 0: no Content-Length, and so no Last-Modified either.
    EXPECT_EQ(
        wire([](int s) { dv_process_page(nullptr, s, "200 OK", "text/plain", nullptr, bytes(""), 0, kMtime, 0); }),
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + kServerLine + kEnd);
    char* location[] = {const_cast<char*>("Location"), const_cast<char*>("http://h/dir/"), nullptr};
    EXPECT_EQ(
        wire([&](int s) {
            _dv_process_page(nullptr, s, dv_http_status(301), nullptr, nullptr, nullptr, 0, location, 0, 0);
        }),
        "HTTP/1.1 301 Moved Permanently\r\n" + kServerLine + "Location: http://h/dir/\r\nConnection: close\r\n\r\n");
}

// A pipe is a stream that sendfile cannot read from; fmemopen has no
// descriptor at all.
file_ptr pipe_stream(const std::string& content, std::thread& feeder) {
    int p[2];
    if (pipe(p) != 0) return nullptr;
    feeder = std::thread([fd = p[1], content] {
        size_t off = 0;
        for (ssize_t n; off < content.size() && (n = write(fd, content.data() + off, content.size() - off)) > 0;)
            off += static_cast<size_t>(n);
        close(fd);
    });
    return file_ptr(fdopen(p[0], "r"));
}

TEST_F(Response, BodiesFromMemoryAndStreams) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{127}, size_t{128}, size_t{129}, size_t{256}, size_t{16384},
                        size_t{16385}, size_t{200000}}) {
        const std::string body = pattern(size);
        const std::string want = expected("200 OK", body);
        SCOPED_TRACE("size " + std::to_string(size));
        EXPECT_EQ(
            wire([&](int s) { dv_process_page(nullptr, s, "200 OK", "text/plain", nullptr, bytes(body), size, 0, 0); }),
            want)
            << "memory";
        file_ptr file = temp_file(body);
        EXPECT_EQ(
            wire([&](int s) { dv_process_page(nullptr, s, "200 OK", "text/plain", file.get(), nullptr, size, 0, 0); }),
            want)
            << "file";
        std::thread feeder;
        file_ptr piped = pipe_stream(body, feeder);
        EXPECT_EQ(
            wire([&](int s) { dv_process_page(nullptr, s, "200 OK", "text/plain", piped.get(), nullptr, size, 0, 0); }),
            want)
            << "pipe";
        feeder.join();
        std::string copy = body;
        file_ptr mem(fmemopen(copy.data(), copy.size(), "r"));
        EXPECT_EQ(
            wire([&](int s) { dv_process_page(nullptr, s, "200 OK", "text/plain", mem.get(), nullptr, size, 0, 0); }),
            want)
            << "fmemopen";
    }
}

TEST_F(Response, StreamTakesPrecedenceAndStartsAtItsPosition) {
    for (size_t size : {size_t{4}, size_t{30000}}) {
        SCOPED_TRACE(size);
        const std::string content = pattern(size + 10);
        file_ptr f = temp_file(content);
        ASSERT_EQ(std::fgetc(f.get()), content[0]);  // the stream's buffer now holds more
        ASSERT_EQ(fseek(f.get(), 4, SEEK_SET), 0);
        const std::string decoy(size, 'x');
        EXPECT_EQ(wire([&](int s) {
                      dv_process_page(nullptr, s, "200 OK", "text/plain", f.get(), bytes(decoy), size, 0, 0);
                  }),
                  expected("200 OK", content.substr(4, size)));
    }
}

TEST_F(Response, ShortStreamIsCutShort) {
    // Small and large announced sizes take different roads; both stop at
    // the end of what the stream holds.
    for (size_t announced : {size_t{100}, size_t{300000}}) {
        SCOPED_TRACE(announced);
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + kServerLine +
                                 "Content-Length: " + std::to_string(announced) + "\r\nConnection: close\r\n\r\n";
        const std::string held = pattern(announced / 3);
        file_ptr f = temp_file(held);
        EXPECT_EQ(wire([&](int s) {
                      dv_process_page(nullptr, s, "200 OK", "text/plain", f.get(), nullptr, announced, 0, 0);
                  }),
                  head + held);
        std::thread feeder;
        file_ptr piped = pipe_stream(held, feeder);
        EXPECT_EQ(wire([&](int s) {
                      dv_process_page(nullptr, s, "200 OK", "text/plain", piped.get(), nullptr, announced, 0, 0);
                  }),
                  head + held);
        feeder.join();
    }
}

TEST_F(Response, HeadOnlySendsTheSameHeadersWithoutBody) {
    const std::string body = pattern(300);
    file_ptr f = temp_file(body);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + kServerLine +
                             "Content-Length: 300\r\n" + kLastModified + kEnd;
    // A HEAD request on the socket, current as the handler makes it.
    const auto head_request = [](const std::function<void(int)>& respond) {
        return [respond](int s) {
            dv::connection conn(s, {}, {1000, 1000}, dv::connection::ownership::borrowed);
            dv::request rq(conn);
            rq.head_only = true;
            const dv::current_request current(rq);
            respond(s);
        };
    };
    EXPECT_EQ(wire(head_request([&](int s) {
                  dv_process_page(nullptr, s, "200 OK", "text/plain", f.get(), nullptr, 300, kMtime, 0);
              })),
              head);
    EXPECT_EQ(wire(head_request([&](int s) {
                  dv_process_page(nullptr, s, "200 OK", "text/plain", nullptr, bytes(body), 300, kMtime, 0);
              })),
              head);
    // Sizes past 4 GiB are announced in full.
    const size_t huge = (size_t{5} << 30) + 1;
    EXPECT_EQ(wire(head_request(
                  [&](int s) { dv_process_page(nullptr, s, "200 OK", "text/plain", f.get(), nullptr, huge, 0, 0); })),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + kServerLine +
                  "Content-Length: 5368709121\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(ftell(f.get()), 0);
    // A HEAD request on another socket, or none at all, leaves the body in.
    EXPECT_EQ(wire([&](int s) {
                  dv::connection conn(s + 1000, {}, {1000, 1000}, dv::connection::ownership::borrowed);
                  dv::request other(conn);
                  other.head_only = true;
                  const dv::current_request current(other);
                  dv_process_page(nullptr, s, "200 OK", "text/plain", nullptr, bytes(body), 300, kMtime, 0);
              }),
              head + body);
    EXPECT_EQ(
        wire([&](int s) { dv_process_page(nullptr, s, "200 OK", "text/plain", nullptr, bytes(body), 300, kMtime, 0); }),
        head + body);
}

TEST_F(Response, PeerGoneStopsQuietly) {
    std::signal(SIGPIPE, SIG_IGN);  // as the server has it
    const std::string body = pattern(1 << 20);
    file_ptr f = temp_file(body);
    for (FILE* stream : {f.get(), static_cast<FILE*>(nullptr)}) {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        close(fds[1]);
        dv_process_page(nullptr, fds[0], "200 OK", "text/plain", stream, bytes(body), body.size(), 0, 0);
        close(fds[0]);
    }
}

// A loopback TCP connection whose sending end gives up after `timeout`,
// with small buffers so that a slow reader fills them quickly.
struct tcp_link {
    int sender = -1, receiver = -1;
    explicit tcp_link(std::chrono::milliseconds timeout) {
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        const int small_buffer = 4096, send_buffer = 64 * 1024;
        receiver = socket(AF_INET, SOCK_STREAM, 0);
        setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &small_buffer, sizeof small_buffer);
        if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(listener, 1) == 0 &&
            getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
            connect(receiver, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            sender = accept(listener, nullptr, nullptr);
        close(listener);
        const timeval tv{0, static_cast<suseconds_t>(timeout.count() * 1000)};
        setsockopt(sender, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        setsockopt(sender, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    }
    ~tcp_link() {
        if (sender >= 0) close(sender);
        if (receiver >= 0) close(receiver);
    }
};

// Sends a 4 MiB body over a link with a 300 ms send time-out to a reader
// that takes `slow_for` sipping 2 KiB every 25 ms, then reads at full
// speed; returns what the reader got.
std::string over_tcp(bool from_file, std::chrono::milliseconds slow_for) {
    const std::string body = pattern(4 << 20);
    file_ptr f = temp_file(body);
    tcp_link link(std::chrono::milliseconds(300));
    if (link.sender < 0) return "no connection";
    std::string got;
    std::thread reader([&] {
        char buf[65536];
        const auto fast_from = std::chrono::steady_clock::now() + slow_for;
        for (;;) {
            const bool slow = std::chrono::steady_clock::now() < fast_from;
            const ssize_t n = read(link.receiver, buf, slow ? 2048 : sizeof buf);
            if (n <= 0) return;
            got.append(buf, static_cast<size_t>(n));
            if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    });
    dv_process_page(nullptr, link.sender, "200 OK", "text/plain", from_file ? f.get() : nullptr, bytes(body),
                    body.size(), 0, 0);
    shutdown(link.sender, SHUT_WR);
    reader.join();
    return undated(got);
}

TEST_F(Response, ReaderThatKeepsUpGetsEverything) {
    const std::string want = expected("200 OK", pattern(4 << 20));
    for (bool from_file : {true, false})
        EXPECT_TRUE(over_tcp(from_file, std::chrono::milliseconds(0)) == want) << from_file;
}

// A client that keeps taking a few bytes, but never enough to make room on
// the socket within the send time-out, is dropped rather than served at its
// pace for ever.
TEST_F(Response, StalledReaderIsDroppedAfterTheSendTimeOut) {
    const std::string want = expected("200 OK", pattern(4 << 20));
    for (bool from_file : {true, false}) {
        SCOPED_TRACE(from_file ? "file" : "memory");
        const std::string got = over_tcp(from_file, std::chrono::milliseconds(3000));
        EXPECT_LT(got.size(), want.size());
        EXPECT_TRUE(want.compare(0, got.size(), got) == 0) << "not a prefix of the response";
    }
}

// The record itself: a part of the body from each kind of source, the
// head without sending, and the order of the headers around the range.
TEST_F(Response, RecordSendsOnlyThePartFromEverySource) {
    const std::string body = pattern(40000);
    const auto part_of = [&](std::uint64_t first, std::uint64_t last) {
        return "HTTP/1.1 206 Partial Content\r\nContent-Type: text/plain\r\n" + kServerLine +
               "Content-Length: " + std::to_string(last - first + 1) + "\r\n" + kLastModified +
               "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/40000\r\n" +
               "X: y\r\n" + kEnd + body.substr(first, last - first + 1);
    };
    for (const auto& [first, last] :
         std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}, {5, 16388}, {39999, 39999}, {100, 39999}}) {
        SCOPED_TRACE(std::to_string(first) + "-" + std::to_string(last));
        dv::response r;
        r.status = "206 Partial Content";
        r.type = "text/plain";
        r.size = body.size();
        r.range = dv::byte_range{first, last};
        r.headers = {{"X", "y"}};
        r.mtime = kMtime;
        r.source = dv::body_source::memory;
        r.memory = bytes(body);
        EXPECT_EQ(sent(r), part_of(first, last)) << "memory";
        EXPECT_EQ(undated(dv::render(r)), part_of(first, last)) << "rendered";
        file_ptr file = temp_file(body);
        r.source = dv::body_source::descriptor;
        r.descriptor = fileno(file.get());
        EXPECT_EQ(sent(r), part_of(first, last)) << "descriptor";
        r.source = dv::body_source::stream;
        r.stream = file.get();
        EXPECT_EQ(sent(r), part_of(first, last)) << "stream";
        std::thread feeder;
        file_ptr piped = pipe_stream(body, feeder);
        r.stream = piped.get();
        EXPECT_EQ(sent(r), part_of(first, last)) << "pipe";
        piped.reset();
        feeder.join();
    }
}

TEST_F(Response, RecordRulesAroundTheRange) {
    const std::string body = pattern(10);
    dv::response r;
    r.status = "206 Partial Content";
    r.size = body.size();
    r.range = dv::byte_range{2, 3};
    r.source = dv::body_source::memory;
    r.memory = bytes(body);
    r.mtime = kMtime;
    const std::string head = "HTTP/1.1 206 Partial Content\r\n" + kServerLine + "Content-Length: 2\r\n" +
                             kLastModified + "Content-Range: bytes 2-3/10\r\n" + kEnd;
    r.head_only = true;
    EXPECT_EQ(undated(dv::render(r)), head);
    EXPECT_EQ(sent(r), head);
    // The not-modified rule comes before the range.
    r.head_only = false;
    r.cmtime = kMtime;
    EXPECT_EQ(undated(dv::render(r)), "HTTP/1.1 304 Not Modified\r\n" + kServerLine + kEnd);
    EXPECT_EQ(sent(r), "HTTP/1.1 304 Not Modified\r\n" + kServerLine + kEnd);
    // A head alone, rendered for sending later: the page of a 503, say.
    dv::response page;
    page.status = "503 Service Unavailable";
    page.type = "text/html";
    page.size = body.size();
    page.source = dv::body_source::memory;
    page.memory = bytes(body);
    page.headers = {{"Retry-After", "1"}};
    EXPECT_EQ(undated(dv::render(page)), "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/html\r\n" +
                                             kServerLine + "Content-Length: 10\r\nRetry-After: 1\r\n" + kEnd + body);
}

TEST(Transport, ReadAndWriteAreOneCallEach) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    char out[] = "abcdef";
    EXPECT_EQ(dv_write(nullptr, fds[0], out, 6), 6u);
    char in[4];
    EXPECT_EQ(dv_read(nullptr, fds[1], in, sizeof in), 4u);
    EXPECT_EQ(std::string(in, 4), "abcd");
    close(fds[0]);
    EXPECT_EQ(dv_read(nullptr, fds[1], in, sizeof in), 2u);
    EXPECT_EQ(dv_read(nullptr, fds[1], in, sizeof in), 0u);
    close(fds[1]);
    EXPECT_LT(static_cast<ssize_t>(dv_read(nullptr, fds[1], in, sizeof in)), 0);
}

TEST(StatusText, KnownAndUnknownCodes) {
    const std::vector<std::pair<int, std::string>> rows = {{200, "200 OK"},
                                                           {301, "301 Moved Permanently"},
                                                           {308, "308 Permanent Redirect"},
                                                           {400, "400 Bad Request"},
                                                           {401, "401 Unauthorized"},
                                                           {403, "403 Forbidden"},
                                                           {404, "404 Not Found"},
                                                           {500, "500 Internal Server Error"},
                                                           {418, "400 Bad Request"},
                                                           {206, "206 Partial Content"},
                                                           {405, "405 Method Not Allowed"},
                                                           {416, "416 Range Not Satisfiable"},
                                                           {421, "421 Misdirected Request"},
                                                           {503, "503 Service Unavailable"},
                                                           {0, "400 Bad Request"},
                                                           {-1, "400 Bad Request"},
                                                           {304, "400 Bad Request"}};
    for (const auto& [code, text] : rows) EXPECT_EQ(dv_http_status(code), text) << code;
}

// The page as it must look for a status text and an address line.
std::string page(const std::string& title, const std::string& heading, const std::string& address) {
    return "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n<html>\n\t<head>\n\t\t<title>" + title +
           "</title>\n\t</head>\n\t<body>\n\t\t<h1>" + heading + "</h1>\n\t\t<hr>\n\t\t<address>" + address +
           "</address>\n\t</body>\n</html>\n";
}

std::string error_page(int code, const char* name, int port, dv_config_entry* vhost) {
    char* p = dv_http_default_error(code, const_cast<char*>(name), port, vhost);
    std::string s = p ? p : "(null)";
    std::free(p);
    return s;
}

class ErrorPage : public Response {
protected:
    void SetUp() override {
        Response::SetUp();
        saved_ = config.root.hideport;
    }
    void TearDown() override {
        config.root.hideport = saved_;
        Response::TearDown();
    }
    int saved_ = 0;
};

TEST_F(ErrorPage, SentAsACompleteResponse) {
    config.root.hideport = 0;
    const std::string body = page("404 Not Found", "Not Found", kSignature + " Server at example.org Port 8080");
    EXPECT_EQ(wire([](int s) { dv_http_error(nullptr, s, 404, const_cast<char*>("example.org"), 8080, &config.root); }),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\n" + kServerLine +
                  "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    // Unknown codes are a 400 in the status line and the page alike.
    for (int code : {418, 0}) {
        const std::string bad = page("400 Bad Request", "Bad Request", kSignature + " Server at h Port 80");
        EXPECT_EQ(wire([&](int s) { dv_http_error(nullptr, s, code, const_cast<char*>("h"), 80, &config.root); }),
                  expected("400 Bad Request", bad, "text/html"))
            << code;
    }
}

TEST_F(ErrorPage, RenderedWithExtraHeadersAsItWouldBeSent) {
    config.root.hideport = 1;
    const std::string body = page("503 Service Unavailable", "Service Unavailable", kSignature + " Server at h");
    const std::string whole = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/html\r\n" + kServerLine +
                              "Content-Length: " + std::to_string(body.size()) + "\r\nRetry-After: 1\r\n" + kEnd + body;
    EXPECT_EQ(undated(dv::render_error_page(503, "h", 80, &config.root, {{"Retry-After", "1"}})), whole);
    EXPECT_EQ(wire([](int s) {
                  dv::socket_transport out(s);
                  dv::send_error_page(out, 503, "h", 80, &config.root, {{"Retry-After", "1"}}, false);
              }),
              whole);
}

TEST_F(ErrorPage, TitleAndHeading) {
    config.root.hideport = 1;
    const std::vector<std::tuple<int, std::string, std::string>> rows = {
        {200, "200 OK", "OK"},
        {308, "308 Permanent Redirect", "Permanent Redirect"},
        {401, "401 Unauthorized", "Unauthorized"},
        {500, "500 Internal Server Error", "Internal Server Error"},
    };
    for (const auto& [code, title, heading] : rows)
        EXPECT_EQ(error_page(code, "h", 80, &config.root), page(title, heading, kSignature + " Server at h")) << code;
}

TEST_F(ErrorPage, HidePortDecidedByHostThenRoot) {
    struct row {
        int host, root;
        bool hidden;
    };
    const std::vector<row> rows = {{1, 0, true},   {0, 1, false}, {-1, 1, true},
                                   {-1, 0, false}, {2, 1, false}, {-1, -1, false}};
    dv_config_entry host{};
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.host) + "/" + std::to_string(r.root));
        host.hideport = r.host;
        config.root.hideport = r.root;
        const std::string address = kSignature + " Server at h" + (r.hidden ? "" : " Port 81");
        EXPECT_EQ(error_page(403, "h", 81, &host), page("403 Forbidden", "Forbidden", address));
    }
    // The bad-request page passes the root entry itself.
    config.root.hideport = 1;
    EXPECT_EQ(error_page(400, "h", 81, &config.root),
              page("400 Bad Request", "Bad Request", kSignature + " Server at h"));
}

TEST_F(ErrorPage, HostNameEscapedAndNeverInterpreted) {
    config.root.hideport = 0;
    EXPECT_EQ(error_page(404, "<b>&%s%d%n%%", -1, &config.root),
              page("404 Not Found", "Not Found", kSignature + " Server at &lt;b&gt;&amp;%s%d%n%% Port -1"));
    // Neither a long name nor a long signature is cut.
    const std::string name(20000, 'n');
    std::snprintf(dv_server, sizeof dv_server, "%s", std::string(sizeof dv_server - 1, 's').c_str());
    EXPECT_EQ(
        error_page(404, name.c_str(), 80, &config.root),
        page("404 Not Found", "Not Found", std::string(sizeof dv_server - 1, 's') + " Server at " + name + " Port 80"));
}

}  // namespace
