// The listeners: a port list that does not fit is refused, and a listener
// that has run out of descriptors waits instead of spinning.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "dv_config.h"
#include "dv_server.h"

namespace {

using namespace std::chrono_literals;

TEST(ServerInit, APortListWithoutItsEndMarkerIsRefused) {
    // Every slot used, none left to end the list: more ports than listeners.
    for (auto& slot : config.ports) slot = 0;
    sockcount = -1;
    EXPECT_EQ(dv_server_init(), 1);
    EXPECT_EQ(sockcount, -1);
    config.ports[0] = DV_PORT_EMPTY;
}

TEST(ServerInit, NoPortsIsNotAnError) {
    config.ports[0] = DV_PORT_EMPTY;
    EXPECT_EQ(dv_server_init(), 0);
    EXPECT_EQ(sockcount, 0);
}

// User plus system CPU time of a process, in clock ticks.
long cpu_ticks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(content.substr(content.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return utime + stime;
}

TEST(ServerLoop, OutOfDescriptorsTheListenerWaitsInsteadOfSpinning) {
    config.ports[0] = 0;  // any free port
    config.ports[1] = DV_PORT_EMPTY;
    ASSERT_EQ(dv_server_init(), 0);
    ASSERT_EQ(sockcount, 1);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ASSERT_EQ(getsockname(sockets[0], reinterpret_cast<sockaddr*>(&bound), &length), 0);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // No descriptor is left for accept.
        const int lowest_free = dup(0);
        close(lowest_free);
        const rlimit limit{static_cast<rlim_t>(lowest_free), static_cast<rlim_t>(lowest_free)};
        setrlimit(RLIMIT_NOFILE, &limit);
        dv_server_loop();
        _exit(0);
    }
    close_socket(sockets[0]);

    const int client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = bound.sin_port;
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    std::this_thread::sleep_for(200ms);
    const long before = cpu_ticks(child);
    std::this_thread::sleep_for(1s);
    const long used = cpu_ticks(child) - before;
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(client);
    config.ports[0] = DV_PORT_EMPTY;
    // A spinning loop would use the whole second.
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 4);
}

}  // namespace
