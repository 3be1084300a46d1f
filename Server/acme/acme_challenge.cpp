// The challenge's answer.
#include "acme_challenge.h"

#include <cstring>
#include <string>

#include "acme_tokens.h"
#include "cm_log.h"
#include "handler_answer.h"
#include "response_record.h"

namespace dv_acme {

namespace {

bool token_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::optional<std::string_view> challenge_token(std::string_view path) {
    if (path.substr(0, kChallengePrefix.size()) != kChallengePrefix) return std::nullopt;
    const std::string_view token = path.substr(kChallengePrefix.size());
    if (token.empty() || token.size() >= kTokenBytes) return std::nullopt;
    for (char c : token) {
        if (!token_byte(c)) return std::nullopt;
    }
    return token;
}

bool answer_challenge(dv::request& rq) {
    if (!have_token_table() || rq.conn.slot().ssl) return false;
    const dv_http_request& req = rq.record;
    const dv_config_entry* entry = rq.host.entry;
    if (req.path == nullptr || req.method == nullptr || entry == nullptr || entry->name == nullptr) return false;
    if (std::strcmp(req.method, "GET") != 0 && std::strcmp(req.method, "HEAD") != 0) return false;
    const std::optional<std::string_view> token = challenge_token(req.path);
    if (!token) return false;
    const std::optional<std::string> authorization = find_token(entry->name, *token);
    if (!authorization) return false;
    cm_log("Server", "Answering the ACME challenge of %s", entry->name);
    dv::response r = dv::memory_response(200, "application/octet-stream", *authorization);
    r.head_only = rq.head_only;
    dv::send_response(rq.conn.transport(), r);
    return true;
}

}  // namespace dv_acme
