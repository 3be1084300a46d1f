// The CA's renewal information (RFC 9773): the name of a certificate in
// the CA's renewalInfo URL and in a replacing order, the window the CA
// suggests for the renewal, the time chosen in it, and when to ask again.
#ifndef DV_ACME_RENEWAL_INFO_H
#define DV_ACME_RENEWAL_INFO_H

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "acme_schedule.h"

namespace dv_acme_client {

// An answer bigger than this is not renewal information (a real one is a
// few hundred bytes).
inline constexpr std::size_t kMaxRenewalInfoBytes = 64 * 1024;
// The CA's Retry-After is taken as asked, but never below a minute (the
// idle client wakes at most once a minute) nor above a day.
inline constexpr long kMinRenewalInfoRecheckSeconds = 60;
inline constexpr long kMaxRenewalInfoRecheckSeconds = 24L * 60 * 60;
// When the CA names no time, or its answer could not be had or read, the
// information is asked for again after this at the latest.
inline constexpr long kDefaultRenewalInfoRecheckSeconds = 6L * 60 * 60;

// base64url(key identifier) "." base64url(serial): the bytes of the
// Authority Key Identifier's keyIdentifier and the content octets of the
// DER serial number.
std::string cert_id(std::string_view key_identifier, std::string_view serial_octets);
// The identifier of the first certificate of a PEM text; nullopt when it
// does not read or has no Authority Key Identifier with a keyIdentifier.
std::optional<std::string> cert_id_of(std::string_view pem);

struct renewal_window {
    std::time_t start;
    std::time_t end;
    bool operator==(const renewal_window&) const = default;
};

// An RFC 3339 date-time ("2025-01-02T04:00:00Z", fractions and offsets
// allowed) as seconds since the epoch, fractions dropped; nullopt when the
// text is not one.
std::optional<std::time_t> rfc3339_time(std::string_view text);

// The suggestedWindow of a renewalInfo answer; nullopt when the body is
// not JSON, too big, or its window is missing, unreadable, or does not end
// after it starts.
std::optional<renewal_window> parse_renewal_info(std::string_view body);

// A time in the window chosen by `random` (uniformly when random is
// uniform), or now when that time has passed.
std::time_t time_in_window(const renewal_window& window, std::time_t now, std::uint64_t random);

// The time asked for, but at the latest when five sixths of the
// certificate's life have gone: a window that reaches past that would put
// the site's only certificate at risk of expiring unreplaced.
std::time_t bounded_renewal_time(const validity& v, std::time_t asked);

// Seconds until the information is asked for again: the CA's Retry-After
// (seconds, or an HTTP date) within the bounds above, the default when
// there is none or it does not read.
long recheck_delay(std::string_view retry_after, std::time_t now);

}  // namespace dv_acme_client

#endif
