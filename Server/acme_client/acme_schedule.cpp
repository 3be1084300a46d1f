// The schedule's arithmetic.
#include "acme_schedule.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "cm_openssl_ptr.h"

namespace dv_acme_client {

namespace {


std::optional<std::time_t> as_time(const ASN1_TIME* t) {
    std::tm tm{};
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
    return timegm(&tm);
}

}  // namespace

std::optional<validity> certificate_validity(std::string_view pem) {
    const cm_bio_ptr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    const cm_x509_ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)
                                                    : nullptr);
    if (!cert) return std::nullopt;
    const std::optional<std::time_t> from = as_time(X509_get0_notBefore(cert.get()));
    const std::optional<std::time_t> to = as_time(X509_get0_notAfter(cert.get()));
    if (!from || !to || *to < *from) return std::nullopt;
    return validity{*from, *to};
}

std::time_t renewal_time(const validity& v) { return v.not_before + (v.not_after - v.not_before) * 2 / 3; }

long retry_delay(long first_delay_seconds, int failures) {
    long delay = first_delay_seconds < 1 ? 1 : first_delay_seconds;
    for (int i = 1; i < failures && delay < kMaxRetryDelaySeconds; ++i) delay *= 2;
    return delay < kMaxRetryDelaySeconds ? delay : kMaxRetryDelaySeconds;
}

}  // namespace dv_acme_client
