// Helpers for the tests of the listening processes.
#include "listen_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <thread>

#include "dorv_expect.h"

namespace dorv::e2e {

Fd connect_from(const char* source, int port) {
    Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) return sock;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return Fd{};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return Fd{};
    return sock;
}

Fd request_from(const char* source, int port, std::string_view bytes) {
    Fd sock = connect_from(source, port);
    if (sock && !send_all(sock, bytes)) return Fd{};
    return sock;
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string expected_503(int port) {
    const std::string page = error_page(503, machine_hostname(), port);
    return response_head(status_text(503), {{"Content-Type", "text/html"},
                                            {"Server", std::string(kSignature)},
                                            {"Content-Length", std::to_string(page.size())},
                                            {"Retry-After", "1"}}) +
           page;
}

void write_config(const DorvServer& server, std::string_view config) {
    std::vector<std::pair<std::string, std::string>> values = {
        {"PORT", std::to_string(server.port(0))},
        {"PORT2", std::to_string(server.port(1))},
        {"PORT3", std::to_string(server.port(2))},
        {"DIR", server.config_path().substr(0, server.config_path().rfind('/'))},
        {"MODULES", DORV_TEST_MODULE_DIR},
    };
    const std::string path = server.config_path();
    const std::string temporary = path + ".new";
    std::ofstream(temporary, std::ios::binary | std::ios::trunc) << substitute(config, values);
    std::rename(temporary.c_str(), path.c_str());
}

std::size_t count_of(std::string_view text, std::string_view needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

}  // namespace dorv::e2e
