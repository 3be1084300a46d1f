// Renewal information: OpenSSL reads the certificate, nlohmann-json the
// answer; the Retry-After is acme_http's.
#include "acme_renewal_info.h"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>

#include "acme_http.h"
#include "acme_jws.h"
#include "cm_openssl_ptr.h"

namespace dv_acme_client {

namespace {

constexpr int kDaysInMonth[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

struct openssl_free {
    void operator()(unsigned char* p) const { OPENSSL_free(p); }
};

bool digit(char c) { return c >= '0' && c <= '9'; }

// The number of `count` digits at text[at], or -1.
int number_at(std::string_view text, std::size_t at, std::size_t count) {
    if (at + count > text.size()) return -1;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (!digit(text[i])) return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

std::string cert_id(std::string_view key_identifier, std::string_view serial_octets) {
    return base64url(key_identifier) + "." + base64url(serial_octets);
}

std::optional<std::string> cert_id_of(std::string_view pem) {
    const cm_bio_ptr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    const cm_x509_ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert) return std::nullopt;
    const ASN1_OCTET_STRING* key_id = X509_get0_authority_key_id(cert.get());
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
    if (key_id == nullptr || ASN1_STRING_length(key_id) <= 0 || serial == nullptr) return std::nullopt;
    // The DER encoding of the serial, then its content octets after the
    // tag and the length: two's complement, a leading zero byte kept.
    unsigned char* der = nullptr;
    const int der_length = i2d_ASN1_INTEGER(serial, &der);
    const std::unique_ptr<unsigned char, openssl_free> owned(der);
    if (der_length <= 0) return std::nullopt;
    const unsigned char* content = der;
    long length = 0;
    int tag = 0;
    int tag_class = 0;
    const int read = ASN1_get_object(&content, &length, &tag, &tag_class, der_length);
    if ((read & 0x80) != 0 || tag != V_ASN1_INTEGER || length <= 0) return std::nullopt;
    return cert_id(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(key_id)),
                                    static_cast<std::size_t>(ASN1_STRING_length(key_id))),
                   std::string_view(reinterpret_cast<const char*>(content), static_cast<std::size_t>(length)));
}

std::optional<std::time_t> rfc3339_time(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
    constexpr std::size_t kSeconds = 17;
    if (text.size() < kSeconds + 3 || text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':' ||
        (text[10] != 'T' && text[10] != 't'))
        return std::nullopt;
    const int year = number_at(text, 0, 4), month = number_at(text, 5, 2), day = number_at(text, 8, 2);
    const int hour = number_at(text, 11, 2), minute = number_at(text, 14, 2), second = number_at(text, kSeconds, 2);
    if (year < 0 || month < 1 || month > 12 || day < 1 || day > kDaysInMonth[month - 1] ||
        (month == 2 && day == 29 && !leap(year)) || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
        second < 0 || second > 60)
        return std::nullopt;
    std::size_t at = kSeconds + 2;
    if (at < text.size() && text[at] == '.') {
        const std::size_t first = ++at;
        while (at < text.size() && digit(text[at])) ++at;
        if (at == first) return std::nullopt;
    }
    long offset = 0;
    if (at + 1 == text.size() && (text[at] == 'Z' || text[at] == 'z')) {
        at++;
    } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':') {
        const int offset_hours = number_at(text, at + 1, 2), offset_minutes = number_at(text, at + 4, 2);
        if (offset_hours < 0 || offset_hours > 23 || offset_minutes < 0 || offset_minutes > 59) return std::nullopt;
        offset = (offset_hours * 60L + offset_minutes) * 60 * (text[at] == '+' ? 1 : -1);
        at += 6;
    }
    if (at != text.size()) return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;  // a leap second counts as the next minute's first
    return timegm(&tm) - offset;
}

std::optional<renewal_window> parse_renewal_info(std::string_view body) {
    if (body.size() > kMaxRenewalInfoBytes) return std::nullopt;
    const nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    const auto window = value.find("suggestedWindow");
    if (window == value.end() || !window->is_object()) return std::nullopt;
    const auto start = window->find("start");
    const auto end = window->find("end");
    if (start == window->end() || end == window->end() || !start->is_string() || !end->is_string())
        return std::nullopt;
    const std::optional<std::time_t> from = rfc3339_time(start->get_ref<const std::string&>());
    const std::optional<std::time_t> to = rfc3339_time(end->get_ref<const std::string&>());
    // A window that does not end after its start is as good as no answer.
    if (!from || !to || *to <= *from) return std::nullopt;
    return renewal_window{*from, *to};
}

std::time_t time_in_window(const renewal_window& window, std::time_t now, std::uint64_t random) {
    const auto span = static_cast<std::uint64_t>(window.end - window.start);
    const std::time_t chosen = window.start + static_cast<std::time_t>(random % span);
    return std::max(chosen, now);
}

std::time_t bounded_renewal_time(const validity& v, std::time_t asked) {
    return std::min(asked, v.not_before + (v.not_after - v.not_before) * 5 / 6);
}

long recheck_delay(std::string_view retry_after, std::time_t now) {
    const long delay = retry_after_seconds(retry_after, now).value_or(kDefaultRenewalInfoRecheckSeconds);
    return std::clamp(delay, kMinRenewalInfoRecheckSeconds, kMaxRenewalInfoRecheckSeconds);
}

}  // namespace dv_acme_client
