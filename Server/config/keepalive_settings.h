// The settings of persistent connections: whether a connection may carry
// more than one request, how long it may sit idle between two, and how many
// it may carry. Kept beside the configuration record, whose layout modules
// see, like the listening processes' settings.
#ifndef DV_KEEPALIVE_SETTINGS_H
#define DV_KEEPALIVE_SETTINGS_H

namespace dv_keepalive {

inline constexpr int kDefaultTimeout = 5;  // seconds
inline constexpr int kMaxTimeout = 3600;
inline constexpr int kDefaultMaxRequests = 100;
inline constexpr int kMaxRequests = 1000000;
// MaxKeepAliveRequests 0: a connection may carry any number of requests.
inline constexpr int kNoLimit = 0;

struct Settings {
    bool enabled = false;                         // KeepAlive on|off
    int timeout = kDefaultTimeout;                // KeepAliveTimeout, 1 to kMaxTimeout
    int max_requests = kDefaultMaxRequests;       // MaxKeepAliveRequests; kNoLimit
    bool operator==(const Settings&) const = default;
};

extern Settings settings;

// Back to the defaults (with the rest of the configuration).
void reset();

}  // namespace dv_keepalive

#endif
