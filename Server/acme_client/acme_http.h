// HTTPS to the CA, with libcurl: GET, HEAD and a POST of a JWS, each
// bounded in time and size, https only, no redirect followed. The reply
// keeps the headers ACME needs.
#ifndef DV_ACME_HTTP_H
#define DV_ACME_HTTP_H

#include <curl/curl.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace dv_acme_client {

// No answer of a CA is bigger: a certificate chain is a few KiB.
inline constexpr std::size_t kMaxReplyBytes = 1024 * 1024;
inline constexpr long kConnectTimeoutSeconds = 10;
inline constexpr long kRequestTimeoutSeconds = 30;

struct http_reply {
    long status = 0;  // 0: no answer (see error)
    std::string error;
    std::string body;
    std::string content_type;
    std::string location;
    std::string nonce;
    std::string retry_after;
};

// The wait a Retry-After value asks for, in seconds: a number of seconds,
// or an HTTP date (0 once it has passed); at most kMaxRetryAfterSeconds.
// nullopt when the value is empty or does not read.
inline constexpr long kMaxRetryAfterSeconds = 999'999'999;
std::optional<long> retry_after_seconds(std::string_view value, std::time_t now);

class http_client {
public:
    // ca_pem: certificates to trust instead of the system's; empty: the
    // system's.
    explicit http_client(std::string ca_pem);
    http_reply get(const std::string& url);
    http_reply head(const std::string& url);
    http_reply post(const std::string& url, const std::string& jose_body);

private:
    struct curl_free {
        void operator()(CURL* p) const { curl_easy_cleanup(p); }
    };
    http_reply perform(const std::string& url, const char* method, const std::string* body);

    std::string ca_pem_;
    std::unique_ptr<CURL, curl_free> curl_;
};

}  // namespace dv_acme_client

#endif
