// The end of a connection: the response must reach a client that sent more
// than the server read, and the close must not wait once the client is gone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "connection.h"

namespace {

using namespace std::chrono_literals;

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    int release() {
        const int f = fd;
        fd = -1;
        return f;
    }
};

// A connected loopback TCP pair: client and server ends.
struct TcpPair {
    Fd client{-1};
    Fd server{-1};
    TcpPair() {
        Fd listener(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener.fd, 1) != 0 ||
            getsockname(listener.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            return;
        }
        client.fd = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(client.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
        server.fd = accept(listener.fd, nullptr, nullptr);
    }
};

// The connection's own close, on a descriptor it takes over.
void finish(int fd, dv::client_input input = dv::client_input::may_follow) {
    dv::connection conn(fd, {}, dv::deadlines{1000, 1000});
    conn.finish(input);
}

void send_all(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        ASSERT_GT(n, 0) << std::strerror(errno);
        sent += static_cast<std::size_t>(n);
    }
}

// Reads until the peer closes (or 10 s pass); errno-style failure in `error`.
std::string read_to_end(int fd, int& error) {
    std::string got;
    error = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0) {
            error = errno;
            break;
        }
        if (n == 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

class ConnectionFinishInput : public ::testing::TestWithParam<dv::client_input> {};

// Unread bytes in the receive queue are drained whatever the request said.
TEST_P(ConnectionFinishInput, ResponseSurvivesUnreadRequestBytes) {
    TcpPair pair;
    ASSERT_GE(pair.server.fd, 0);
    // The server reads the request line only; the body stays unread.
    send_all(pair.client.fd, "POST /x HTTP/1.0\r\nContent-Length: 32768\r\n\r\n" + std::string(32768, 'b'));
    std::this_thread::sleep_for(50ms);
    const std::string response = "HTTP/1.1 200 OK\r\n\r\n" + std::string(200000, 'r');
    const int server = pair.server.release();
    std::thread writer([server, &response] {
        std::size_t sent = 0;
        while (sent < response.size()) {
            const ssize_t n = send(server, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        finish(server, GetParam());
    });
    int error = 0;
    const std::string got = read_to_end(pair.client.fd, error);
    close(pair.client.release());
    writer.join();
    EXPECT_EQ(error, 0) << std::strerror(error);
    EXPECT_EQ(got.size(), response.size());
    EXPECT_TRUE(got == response);
}

INSTANTIATE_TEST_SUITE_P(BothInputs, ConnectionFinishInput,
                         ::testing::Values(dv::client_input::complete, dv::client_input::may_follow),
                         [](const ::testing::TestParamInfo<dv::client_input>& info) {
                             return info.param == dv::client_input::complete ? "Complete" : "MayFollow";
                         });

TEST(ConnectionFinish, ACompleteRequestWithNothingPendingClosesAtOnce) {
    TcpPair pair;
    ASSERT_GE(pair.server.fd, 0);
    const auto start = std::chrono::steady_clock::now();
    finish(pair.server.release(), dv::client_input::complete);
    EXPECT_LT(std::chrono::steady_clock::now() - start, dv::kDrainTime / 2);
    // A clean end for the client, not a reset.
    int error = 0;
    EXPECT_EQ(read_to_end(pair.client.fd, error), "");
    EXPECT_EQ(error, 0);
}

TEST(ConnectionFinish, EndsAtOnceWhenTheClientHasClosed) {
    TcpPair pair;
    ASSERT_GE(pair.server.fd, 0);
    send_all(pair.client.fd, "GET / HTTP/1.0\r\n\r\nleftover");
    close(pair.client.release());
    const auto start = std::chrono::steady_clock::now();
    finish(pair.server.release());
    EXPECT_LT(std::chrono::steady_clock::now() - start, dv::kDrainTime / 2);
}

TEST(ConnectionFinish, AClientThatNeverClosesIsLeftAfterABoundedTime) {
    TcpPair pair;
    ASSERT_GE(pair.server.fd, 0);
    const auto start = std::chrono::steady_clock::now();
    finish(pair.server.release());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, dv::kDrainTime + 2s);
    // The client saw the end of the response straight away.
    int error = 0;
    EXPECT_EQ(read_to_end(pair.client.fd, error), "");
    EXPECT_EQ(error, 0);
}

}  // namespace
