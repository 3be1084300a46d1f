// When to ask the CA: a certificate is renewed at two thirds of its
// lifetime; a failed attempt is tried again after the first retry delay,
// then twice as long each time, up to a day.
#ifndef DV_ACME_SCHEDULE_H
#define DV_ACME_SCHEDULE_H

#include <ctime>
#include <optional>
#include <string_view>

namespace dv_acme_client {

inline constexpr long kMaxRetryDelaySeconds = 24L * 60 * 60;

struct validity {
    std::time_t not_before;
    std::time_t not_after;
};

// The first certificate of a PEM text's lifetime, or nullopt.
std::optional<validity> certificate_validity(std::string_view pem);

// not_before + 2/3 of the lifetime.
std::time_t renewal_time(const validity& v);

// The wait after the failures-th failure in a row (failures >= 1).
long retry_delay(long first_delay_seconds, int failures);

}  // namespace dv_acme_client

#endif
