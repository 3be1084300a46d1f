// One CA and one account: the directory, the nonces, the account (made
// once, its key kept by the keeper), and the order of a certificate for a
// name by HTTP-01: order, authorization, challenge, finalize with a CSR of
// a new key, download; the key and the chain are then stored by the
// keeper.
#ifndef DV_ACME_SESSION_H
#define DV_ACME_SESSION_H

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "acme_http.h"
#include "acme_jws.h"
#include "keeper_link.h"

namespace dv_acme_client {

// Looks at an authorization or an order, at most; the first pause between
// two when the CA names none (it doubles), and the longest.
inline constexpr int kMaxPolls = 60;
inline constexpr long kFirstPollMs = 100;
inline constexpr int kMaxPollSeconds = 10;

struct session_settings {
    std::string directory;
    std::string email;
};

class session {
public:
    session(http_client& http, keeper_link& keeper, session_settings settings)
        : http_(http), keeper_(keeper), settings_(std::move(settings)) {}

    // Obtains and stores a certificate for name; the certificate's PEM, or
    // nullopt with why. `replaces`: the identifier (cert_id) of the
    // certificate the new one replaces, named in the order when the CA
    // offers renewal information; empty for none.
    std::optional<std::string> obtain(const std::string& name, const std::string& replaces, std::string& why);
    // The CA's renewalInfo URL, empty when the CA offers none; nullopt with
    // why when the directory could not be read.
    std::optional<std::string> renewal_info_url(std::string& why);

private:
    bool load_directory(std::string& why);
    bool ensure_account(std::string& why);
    bool fresh_nonce(std::string& why);
    // A signed POST (payload: JSON text; empty for a POST-as-GET), by the
    // account's URL once there is one, else by its public key. A reply
    // refused for a bad nonce is sent again once.
    std::optional<http_reply> post(const std::string& url, const std::string& payload, std::string& why);
    // A new order for name (replacing `replaces` when not empty).
    std::optional<http_reply> new_order(const std::string& name, const std::string& replaces, std::string& why);
    bool authorize(const std::string& name, const std::string& url, std::string& why);
    std::optional<nlohmann::json> poll(const std::string& url, const char* pending_a, const char* pending_b,
                                       std::string& why);

    http_client& http_;
    keeper_link& keeper_;
    session_settings settings_;
    nlohmann::json directory_;
    pkey_ptr account_key_;
    nlohmann::json jwk_;
    std::string account_url_;
    std::string nonce_;
};

// The problem document's "type: detail" (RFC 8555 section 6.7), or the
// status and the start of the body.
std::string problem_text(const http_reply& reply);

}  // namespace dv_acme_client

#endif
