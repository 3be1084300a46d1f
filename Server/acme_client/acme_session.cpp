// The ACME exchange of RFC 8555, sections 7.1 to 7.5, for HTTP-01.
#include "acme_session.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "acme_csr.h"
#include "acme_http.h"

namespace dv_acme_client {

using nlohmann::json;

namespace {

constexpr const char* kBadNonce = "urn:ietf:params:acme:error:badNonce";
constexpr const char* kAlreadyReplaced = "urn:ietf:params:acme:error:alreadyReplaced";
constexpr long kTooManyRequests = 429;
constexpr std::size_t kBodyInError = 200;

std::optional<json> parsed(const http_reply& reply) {
    json value = json::parse(reply.body, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

std::string text_of(const json& value, const char* name) {
    const auto it = value.find(name);
    return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The pause before the next look at an authorization or an order: what the
// CA asks for by Retry-After (up to kMaxPollSeconds), else a short first
// pause that doubles, so that a quick CA is not waited for a whole second.
long pause_ms(const http_reply& reply, int polls) {
    constexpr long kMaxMs = kMaxPollSeconds * 1000L;
    const long asked = retry_after_seconds(reply.retry_after, std::time(nullptr)).value_or(0);
    if (asked > 0) return std::min<long>(asked, kMaxPollSeconds) * 1000L;
    long pause = kFirstPollMs;
    for (int i = 0; i < polls && pause < kMaxMs; ++i) pause *= 2;
    return std::min(pause, kMaxMs);
}

void sleep_ms(long ms) {
    timespec pause{ms / 1000, (ms % 1000) * 1000L * 1000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

bool ok(const http_reply& reply) { return reply.status >= 200 && reply.status < 300; }

// One line for the log: control bytes as blanks, runs of blanks as one.
std::string one_line(std::string_view text) {
    std::string out;
    for (char c : text) {
        const bool blank = static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ';
        if (blank && (out.empty() || out.back() == ' ')) continue;
        out.push_back(blank ? ' ' : c);
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

std::string no_answer(const http_reply& reply) { return "no answer from the CA (" + reply.error + ")"; }

}  // namespace

std::string problem_text(const http_reply& reply) {
    if (reply.status == 0) return reply.error;
    if (const std::optional<json> problem = parsed(reply)) {
        const std::string type = text_of(*problem, "type");
        const std::string detail = text_of(*problem, "detail");
        if (!type.empty() || !detail.empty())
            return one_line("HTTP " + std::to_string(reply.status) + ", " + type + ": " + detail);
    }
    return one_line("HTTP " + std::to_string(reply.status) + ": " + reply.body.substr(0, kBodyInError));
}

bool session::load_directory(std::string& why) {
    if (directory_.is_object()) return true;
    const http_reply reply = http_.get(settings_.directory);
    const std::optional<json> value = ok(reply) ? parsed(reply) : std::nullopt;
    if (!value || text_of(*value, "newNonce").empty() || text_of(*value, "newAccount").empty() ||
        text_of(*value, "newOrder").empty()) {
        why = "the directory " + settings_.directory + " could not be read (" +
              (ok(reply) ? std::string("not an ACME directory") : problem_text(reply)) + ")";
        return false;
    }
    directory_ = *value;
    return true;
}

bool session::fresh_nonce(std::string& why) {
    if (!nonce_.empty()) return true;
    const http_reply reply = http_.head(text_of(directory_, "newNonce"));
    if (reply.status == 0) {
        why = no_answer(reply);
        return false;
    }
    if (reply.nonce.empty()) {
        why = "no nonce from the CA (" + problem_text(reply) + ")";
        return false;
    }
    nonce_ = reply.nonce;
    return true;
}

std::optional<http_reply> session::post(const std::string& url, const std::string& payload, std::string& why) {
    // Pebble refuses some good nonces on purpose; a CA may refuse one that
    // has expired.
    constexpr int kTries = 5;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        if (!fresh_nonce(why)) return std::nullopt;
        json header = {{"alg", "ES256"}, {"nonce", nonce_}, {"url", url}};
        if (account_url_.empty()) header["jwk"] = jwk_;
        else header["kid"] = account_url_;
        nonce_.clear();
        const json jws = flattened_jws(account_key_.get(), header, payload);
        if (jws.is_null()) {
            why = "the request could not be signed";
            return std::nullopt;
        }
        http_reply reply = http_.post(url, jws.dump());
        if (reply.status == 0) {
            why = no_answer(reply);
            return std::nullopt;
        }
        nonce_ = reply.nonce;
        if (reply.status == 400) {
            const std::optional<json> problem = parsed(reply);
            if (problem && text_of(*problem, "type") == kBadNonce) continue;
        }
        return reply;
    }
    why = "the CA refused every nonce";
    return std::nullopt;
}

bool session::ensure_account(std::string& why) {
    if (!account_url_.empty()) return true;
    if (!account_key_) {
        if (const std::optional<std::string> pem = keeper_.get({"account"})) {
            account_key_ = key_from_pem(*pem);
            if (!account_key_) keeper_.log("The stored account key is not a P-256 key; making a new account");
        }
        if (!account_key_) {
            account_key_ = new_p256_key();
            // Kept before the CA knows it: an account is never lost.
            if (!account_key_ || !keeper_.put({"account"}, key_pem(account_key_.get()))) {
                account_key_.reset();
                why = "the account key could not be made or stored";
                return false;
            }
        }
        jwk_ = public_jwk(account_key_.get());
    }
    json payload = {{"termsOfServiceAgreed", true}};
    if (!settings_.email.empty()) payload["contact"] = json::array({"mailto:" + settings_.email});
    const std::optional<http_reply> reply = post(text_of(directory_, "newAccount"), payload.dump(), why);
    if (!reply) return false;
    if (!ok(*reply) || reply->location.empty()) {
        why = "the account was refused (" + problem_text(*reply) + ")";
        return false;
    }
    account_url_ = reply->location;
    return true;
}

std::optional<json> session::poll(const std::string& url, const char* pending_a, const char* pending_b,
                                  std::string& why) {
    for (int i = 0; i < kMaxPolls; ++i) {
        const std::optional<http_reply> reply = post(url, "", why);
        if (!reply) return std::nullopt;
        const std::optional<json> value = ok(*reply) ? parsed(*reply) : std::nullopt;
        if (!value) {
            why = problem_text(*reply);
            return std::nullopt;
        }
        const std::string status = text_of(*value, "status");
        if (status != pending_a && status != pending_b) return value;
        sleep_ms(pause_ms(*reply, i));
    }
    why = "the CA did not finish in time";
    return std::nullopt;
}

bool session::authorize(const std::string& name, const std::string& url, std::string& why) {
    const std::optional<http_reply> reply = post(url, "", why);
    if (!reply) return false;
    const std::optional<json> authz = ok(*reply) ? parsed(*reply) : std::nullopt;
    if (!authz) {
        why = "the authorization could not be read (" + problem_text(*reply) + ")";
        return false;
    }
    if (text_of(*authz, "status") == "valid") return true;
    const auto challenges = authz->find("challenges");
    const json* chosen = nullptr;
    if (challenges != authz->end() && challenges->is_array()) {
        for (const json& c : *challenges) {
            if (c.is_object() && text_of(c, "type") == "http-01") chosen = &c;
        }
    }
    if (chosen == nullptr) {
        why = "the CA offers no http-01 challenge for " + name;
        return false;
    }
    const std::string token = text_of(*chosen, "token");
    const std::string challenge_url = text_of(*chosen, "url");
    if (token.empty() || challenge_url.empty()) {
        why = "a broken http-01 challenge";
        return false;
    }
    const std::string key_authorization = token + "." + thumbprint(jwk_);
    if (!keeper_.token(name, token, key_authorization)) {
        why = "the challenge could not be put in place";
        return false;
    }
    bool done = false;
    if (const std::optional<http_reply> answered = post(challenge_url, "{}", why)) {
        if (!ok(*answered)) {
            why = "the challenge was refused (" + problem_text(*answered) + ")";
        } else if (const std::optional<json> final = poll(url, "pending", "processing", why)) {
            done = text_of(*final, "status") == "valid";
            if (!done) {
                // The challenge's error says why the CA could not check it.
                std::string detail = "status " + text_of(*final, "status");
                if (const auto list = final->find("challenges"); list != final->end() && list->is_array()) {
                    for (const json& c : *list) {
                        const auto error = c.find("error");
                        if (c.is_object() && error != c.end() && error->is_object())
                            detail = text_of(*error, "type") + ": " + text_of(*error, "detail");
                    }
                }
                why = "the http-01 challenge for " + name + " failed (" + detail + ")";
            }
        }
    }
    keeper_.untoken(name, token);
    return done;
}

std::optional<std::string> session::renewal_info_url(std::string& why) {
    if (!load_directory(why)) return std::nullopt;
    return text_of(directory_, "renewalInfo");
}

std::optional<http_reply> session::new_order(const std::string& name, const std::string& replaces, std::string& why) {
    if (!ensure_account(why)) return std::nullopt;
    json request = {{"identifiers", json::array({{{"type", "dns"}, {"value", name}}})}};
    if (!replaces.empty()) request["replaces"] = replaces;
    return post(text_of(directory_, "newOrder"), request.dump(), why);
}

std::optional<std::string> session::obtain(const std::string& name, const std::string& replaces, std::string& why) {
    if (!load_directory(why)) return std::nullopt;
    // Only a CA that offers renewal information knows the field.
    const bool replacing = !replaces.empty() && !text_of(directory_, "renewalInfo").empty();
    std::optional<http_reply> created = new_order(name, replacing ? replaces : std::string(), why);
    if (!created) return std::nullopt;
    // A CA may refuse the replacement (the old certificate was replaced
    // already, or is not this account's); the certificate is still
    // needed, so it is ordered once more as a new one. A refusal for the
    // rate of orders would only come again.
    if (replacing && created->status >= 400 && created->status < 500 && created->status != kTooManyRequests) {
        const std::optional<json> problem = parsed(*created);
        const bool already = problem && text_of(*problem, "type") == kAlreadyReplaced;
        keeper_.log("The CA refused the order for " + name + " as the replacement of " + replaces + " (" +
                    (already ? std::string("already replaced") : problem_text(*created)) + "); ordering it anew");
        created = new_order(name, "", why);
        if (!created) return std::nullopt;
    }
    const std::optional<json> order = ok(*created) ? parsed(*created) : std::nullopt;
    if (!order || created->location.empty()) {
        why = "the order was refused (" + problem_text(*created) + ")";
        // An account the CA no longer knows is made again next time.
        if (created->status == 400 || created->status == 403) account_url_.clear();
        return std::nullopt;
    }
    const std::string order_url = created->location;
    if (const auto authorizations = order->find("authorizations");
        authorizations != order->end() && authorizations->is_array()) {
        for (const json& url : *authorizations) {
            if (!url.is_string() || !authorize(name, url.get<std::string>(), why)) {
                if (!url.is_string()) why = "a broken order";
                return std::nullopt;
            }
        }
    }
    const pkey_ptr key = new_p256_key();
    const std::optional<std::string> csr = key ? make_csr(key.get(), name) : std::nullopt;
    if (!csr) {
        why = "the key or the request of the certificate could not be made";
        return std::nullopt;
    }
    const json finalize = {{"csr", base64url(*csr)}};
    const std::optional<http_reply> finalized = post(text_of(*order, "finalize"), finalize.dump(), why);
    if (!finalized) return std::nullopt;
    if (!ok(*finalized)) {
        why = "the order could not be finalized (" + problem_text(*finalized) + ")";
        return std::nullopt;
    }
    const std::optional<json> done = poll(order_url, "ready", "processing", why);
    if (!done) return std::nullopt;
    const std::string certificate_url = text_of(*done, "certificate");
    if (text_of(*done, "status") != "valid" || certificate_url.empty()) {
        why = "the order ended as " + text_of(*done, "status");
        return std::nullopt;
    }
    const std::optional<http_reply> downloaded = post(certificate_url, "", why);
    if (!downloaded) return std::nullopt;
    if (!ok(*downloaded) || downloaded->body.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
        why = "the certificate could not be downloaded (" + problem_text(*downloaded) + ")";
        return std::nullopt;
    }
    // The key first: the server reads the pair only once both are there
    // and match, and is asked to only after both are stored.
    if (!keeper_.put({"key", name}, key_pem(key.get())) || !keeper_.put({"cert", name}, downloaded->body)) {
        why = "the certificate could not be stored";
        return std::nullopt;
    }
    return downloaded->body;
}

}  // namespace dv_acme_client
