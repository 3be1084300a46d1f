// The keeper's and the client's messages: encoding and the socket calls.
#include "acme_wire.h"

#include <sys/socket.h>

#include <cerrno>

namespace dv_acme::wire {

std::string encode(const std::vector<std::string>& words, std::string_view body) {
    std::string out;
    for (const std::string& word : words) {
        if (word.empty() || word.find_first_of(" \n") != std::string::npos) return {};
        if (!out.empty()) out.push_back(' ');
        out += word;
    }
    out.push_back('\n');
    out.append(body);
    return out.size() <= kMaxMessage ? out : std::string();
}

std::optional<message> decode(std::string_view packet) {
    const std::size_t end = packet.find('\n');
    if (end == std::string_view::npos || end == 0) return std::nullopt;
    message m;
    std::string_view head = packet.substr(0, end);
    while (!head.empty()) {
        const std::size_t blank = head.find(' ');
        const std::string_view word = head.substr(0, blank);
        if (word.empty() || m.words.size() == kMaxWords) return std::nullopt;
        m.words.emplace_back(word);
        if (blank == std::string_view::npos) break;
        head.remove_prefix(blank + 1);
        if (head.empty()) return std::nullopt;
    }
    m.body.assign(packet.substr(end + 1));
    return m;
}

bool send_message(int fd, const std::vector<std::string>& words, std::string_view body) {
    const std::string packet = encode(words, body);
    if (packet.empty()) return false;
    ssize_t n;
    do {
        n = send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(packet.size());
}

std::optional<message> recv_message(int fd, bool& closed) {
    closed = false;
    std::string buffer(kMaxMessage + 1, '\0');
    ssize_t n;
    do {
        n = recv(fd, buffer.data(), buffer.size(), MSG_TRUNC);
    } while (n < 0 && errno == EINTR);
    if (n == 0) {
        closed = true;
        return std::nullopt;
    }
    if (n < 0) {
        closed = errno != EAGAIN && errno != EWOULDBLOCK;
        return std::nullopt;
    }
    if (static_cast<std::size_t>(n) > kMaxMessage) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return decode(buffer);
}

}  // namespace dv_acme::wire
