// The client's side of its channel to the keeper of the storage (see
// acme_wire.h): every call waits for the keeper's answer.
#ifndef DV_ACME_KEEPER_LINK_H
#define DV_ACME_KEEPER_LINK_H

#include <optional>
#include <string>
#include <vector>

#include "acme_wire.h"

namespace dv_acme_client {

class keeper_link {
public:
    explicit keeper_link(int fd) : fd_(fd) {}
    int fd() const { return fd_; }
    // The keeper's first message (CONFIG); nullopt when the channel ended.
    std::optional<dv_acme::wire::message> configuration();
    // A stored file: the account key ({"account"}) or a certificate
    // ({"cert", NAME}); nullopt when there is none or the keeper refused.
    std::optional<std::string> get(const std::vector<std::string>& what);
    bool put(const std::vector<std::string>& what, const std::string& content);
    bool token(const std::string& name, const std::string& token, const std::string& key_authorization);
    void untoken(const std::string& name, const std::string& token);
    bool install();
    void log(const std::string& line);
    // Whether the channel has ended (seen by the last call).
    bool ended() const { return ended_; }

private:
    std::optional<dv_acme::wire::message> call(const std::vector<std::string>& words, const std::string& body = {});
    int fd_;
    bool ended_ = false;
};

}  // namespace dv_acme_client

#endif
