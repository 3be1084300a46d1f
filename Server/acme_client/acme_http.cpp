// The CA's HTTPS through libcurl.
#include "acme_http.h"

#include <strings.h>

#include <algorithm>
#include <string_view>

namespace dv_acme_client {

namespace {

constexpr const char* kUserAgent = "Dorv-ACME/1";
// A number of more digits than this is past kMaxRetryAfterSeconds.
constexpr std::size_t kMaxRetryAfterDigits = 9;

struct slist_free {
    void operator()(curl_slist* p) const { curl_slist_free_all(p); }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* reply = static_cast<http_reply*>(user);
    const std::size_t n = size * count;
    if (reply->body.size() + n > kMaxReplyBytes) return 0;  // ends the transfer
    reply->body.append(data, n);
    return n;
}

std::string trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    return std::string(text);
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* reply = static_cast<http_reply*>(user);
    const std::size_t n = size * count;
    const std::string_view line(data, n);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    const std::string name(line.substr(0, colon));
    const std::string value = trimmed(line.substr(colon + 1));
    if (strcasecmp(name.c_str(), "Replay-Nonce") == 0) reply->nonce = value;
    else if (strcasecmp(name.c_str(), "Location") == 0) reply->location = value;
    else if (strcasecmp(name.c_str(), "Retry-After") == 0) reply->retry_after = value;
    else if (strcasecmp(name.c_str(), "Content-Type") == 0) reply->content_type = value;
    return n;
}

}  // namespace

http_client::http_client(std::string ca_pem) : ca_pem_(std::move(ca_pem)), curl_(curl_easy_init()) {}

http_reply http_client::perform(const std::string& url, const char* method, const std::string* body) {
    http_reply reply;
    if (!curl_) {
        reply.error = "libcurl could not be started";
        return reply;
    }
    CURL* c = curl_.get();
    curl_easy_reset(c);
    std::unique_ptr<curl_slist, slist_free> headers;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, kRequestTimeoutSeconds);
    curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply);
    curl_blob ca{};
    if (!ca_pem_.empty()) {
        ca.data = ca_pem_.data();
        ca.len = ca_pem_.size();
        ca.flags = CURL_BLOB_NOCOPY;
        curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
    }
    if (std::string_view(method) == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    if (body != nullptr) {
        headers.reset(curl_slist_append(nullptr, "Content-Type: application/jose+json"));
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    }
    const CURLcode result = curl_easy_perform(c);
    if (result != CURLE_OK) {
        reply.error = curl_easy_strerror(result);
        reply.status = 0;
        return reply;
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
}

http_reply http_client::get(const std::string& url) { return perform(url, "GET", nullptr); }
http_reply http_client::head(const std::string& url) { return perform(url, "HEAD", nullptr); }
http_reply http_client::post(const std::string& url, const std::string& jose_body) {
    return perform(url, "POST", &jose_body);
}

std::optional<long> retry_after_seconds(std::string_view value, std::time_t now) {
    if (value.empty()) return std::nullopt;
    if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return value.size() > kMaxRetryAfterDigits ? kMaxRetryAfterSeconds : std::stol(std::string(value));
    }
    const std::string date(value);
    const std::time_t when = curl_getdate(date.c_str(), &now);
    if (when == -1) return std::nullopt;
    return when > now ? static_cast<long>(std::min<std::time_t>(when - now, kMaxRetryAfterSeconds)) : 0;
}

}  // namespace dv_acme_client
