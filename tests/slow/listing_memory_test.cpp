// A listing's memory grows with its entries and their names, not with its
// page: the connection process that lists 200,000 entries (a page of about
// 40 MB) to a client that reads slowly stays under 24 MiB resident at its
// peak, and the page arrives whole. A client that leaves in the middle of
// such a page ends its connection process, and the server goes on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "dorv_expect.h"
#include "dorv_harness.h"
#include "hostile_support.h"
#include "listen_support.h"

namespace dorv::e2e::hostile {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kEntries = 200000;
constexpr int kDirectoryEvery = 100;  // one entry in a hundred is a directory
constexpr long kPeakLimitKib = 24 * 1024;
// The client's receive buffer, set before it connects so that the kernel
// does not grow it: the server's process must wait for the client.
constexpr int kReceiveBuffer = 64 * 1024;
// Past what the socket buffers on both sides can hold: while this much of
// the page is still to come, its process is still writing it.
constexpr std::size_t kStillSending = 16u << 20;

std::string entry_name(int i) {
    std::string digits = std::to_string(i);
    digits.insert(0, 7 - digits.size(), '0');
    return (i % kDirectoryEvery == 0 ? "dir-" : "entry-") + digits;
}

// A loopback client with a small receive buffer that does not grow.
Fd slow_client(int port) {
    Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) return sock;
    const int size = kReceiveBuffer;
    ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return Fd();
    return sock;
}

// Up to `want` more bytes into `into`, waiting at most `timeout` in all;
// false when the connection ended or the time ran out first.
bool read_more(const Fd& sock, std::string& into, std::size_t want, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    char buf[16384];
    std::size_t got = 0;
    while (got < want && Clock::now() < deadline) {
        const ssize_t n = ::recv(sock.get(), buf, std::min(sizeof buf, want - got), 0);
        if (n <= 0) return false;
        into.append(buf, static_cast<std::size_t>(n));
        got += static_cast<std::size_t>(n);
    }
    return got >= want;
}

class ListingMemory : public ::testing::Test {
protected:
    void SetUp() override {
        dir.mkdir("www/huge");
        dir.write("www/a.txt", "alpha\n");
        for (int i = 0; i < kEntries; ++i) {
            const std::string path = dir / ("www/huge/" + entry_name(i));
            if (i % kDirectoryEvery == 0) {
                ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
            } else {
                Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
                ASSERT_TRUE(f) << path;
            }
        }
    }

    // The one connection process of the server, once there is one.
    pid_t connection_process() const {
        pid_t found = -1;
        wait_until(
            [&] {
                const std::vector<pid_t> pids = server.connection_processes();
                if (pids.size() == 1) found = pids[0];
                return found > 0;
            },
            10s);
        return found;
    }

    TempDir dir;
    DorvServer server{dir};
};

TEST_F(ListingMemory, TwoHundredThousandEntriesToASlowClientStayUnder24MiB) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine: the peak is its own";
#else
    ASSERT_TRUE(server.start(site_config("MaxListingEntries 200000\n")));
    const Fd sock = slow_client(server.port());
    ASSERT_TRUE(sock);
    ASSERT_TRUE(send_all(sock, "GET /huge/ HTTP/1.0\r\n\r\n"));
    std::string got;
    // The head, then the page a piece at a time with pauses.
    const auto deadline = Clock::now() + 60s;
    while (got.find("\r\n\r\n") == std::string::npos && Clock::now() < deadline)
        ASSERT_TRUE(read_more(sock, got, 1, 30s)) << got;
    const Response head = parse_response(got);
    ASSERT_EQ(head.status(), 200) << head.head;
    const std::optional<std::string> length_text = head.header("Content-Length");
    ASSERT_TRUE(length_text.has_value());
    const std::size_t length = std::stoul(*length_text);
    ASSERT_GT(length, 2 * kStillSending);
    const pid_t process = connection_process();
    ASSERT_GT(process, 0);

    long peak_kib = 0;
    while (got.size() - head.head.size() + kStillSending < length) {
        ASSERT_TRUE(read_more(sock, got, 256 * 1024, 30s)) << "after " << got.size() << " bytes";
        std::this_thread::sleep_for(1ms);
        peak_kib = std::max(peak_kib, status_kib(process, "VmHWM"));
    }
    // Still writing the page: its process has met every peak it will meet.
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(server.running());
    const long last_kib = status_kib(process, "VmHWM");
    ASSERT_GT(last_kib, 0) << "the connection process ended before its page had gone";
    peak_kib = std::max(peak_kib, last_kib);
    RecordProperty("peak_kib", std::to_string(peak_kib));
    EXPECT_LT(peak_kib, kPeakLimitKib);

    const RawReply rest = read_until_close(sock, 60s);
    EXPECT_TRUE(rest.closed);
    const std::string body = got.substr(head.head.size()) + rest.bytes;
    EXPECT_EQ(body.size(), length);
    // Directories first: the last row is the last file's, and nothing is cut.
    const std::string last = entry_name(kEntries - 1);
    EXPECT_NE(body.find("<a href=\"" + last + "\"><code>" + last + "</code></a></td>\n\t<td><code>  "
                        "application/octet-stream  </code></td>\n\t<td><code>  0  </code></td>\n</tr>\n\t\t</table>\n"),
              std::string::npos);
    EXPECT_EQ(body.find("not shown"), std::string::npos);
    EXPECT_TRUE(body.ends_with("</html>\n"));
#endif
}

TEST_F(ListingMemory, AClientThatLeavesInTheMiddleEndsItsProcess) {
    ASSERT_TRUE(server.start(site_config("MaxListingEntries 200000\n")));
    {
        const Fd sock = slow_client(server.port());
        ASSERT_TRUE(sock);
        ASSERT_TRUE(send_all(sock, "GET /huge/ HTTP/1.0\r\n\r\n"));
        std::string got;
        ASSERT_TRUE(read_more(sock, got, 1u << 20, 60s));
        ASSERT_GT(connection_process(), 0);
        // Closed with unread bytes: the server's next write meets a reset.
    }
    EXPECT_TRUE(wait_until([&] { return server.connection_processes().empty(); }, 10s))
        << "the connection process goes on writing to a client that has gone";
    EXPECT_TRUE(server.running());
    EXPECT_EQ(get(server.port(), "/a.txt").body, "alpha\n");
}

}  // namespace
}  // namespace dorv::e2e::hostile
