// The calls to the keeper.
#include "keeper_link.h"

namespace dv_acme_client {

using dv_acme::wire::message;

std::optional<message> keeper_link::configuration() {
    bool closed = false;
    std::optional<message> m = dv_acme::wire::recv_message(fd_, closed);
    if (closed) ended_ = true;
    if (!m || !m->is("CONFIG")) return std::nullopt;
    return m;
}

std::optional<message> keeper_link::call(const std::vector<std::string>& words, const std::string& body) {
    if (!dv_acme::wire::send_message(fd_, words, body)) {
        ended_ = true;
        return std::nullopt;
    }
    bool closed = false;
    std::optional<message> m = dv_acme::wire::recv_message(fd_, closed);
    if (closed) ended_ = true;
    return m;
}

std::optional<std::string> keeper_link::get(const std::vector<std::string>& what) {
    std::vector<std::string> words{"GET"};
    words.insert(words.end(), what.begin(), what.end());
    std::optional<message> m = call(words);
    if (!m || !m->is("OK")) return std::nullopt;
    return std::move(m->body);
}

bool keeper_link::put(const std::vector<std::string>& what, const std::string& content) {
    std::vector<std::string> words{"PUT"};
    words.insert(words.end(), what.begin(), what.end());
    const std::optional<message> m = call(words, content);
    return m && m->is("OK");
}

bool keeper_link::token(const std::string& name, const std::string& token, const std::string& key_authorization) {
    const std::optional<message> m = call({"TOKEN", name, token, key_authorization});
    return m && m->is("OK");
}

void keeper_link::untoken(const std::string& name, const std::string& token) { (void)call({"UNTOKEN", name, token}); }

bool keeper_link::install() {
    const std::optional<message> m = call({"INSTALL"});
    return m && m->is("OK");
}

void keeper_link::log(const std::string& line) {
    if (!dv_acme::wire::send_message(fd_, {"LOG"}, line)) ended_ = true;
}

}  // namespace dv_acme_client
