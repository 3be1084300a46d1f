// dorv-acme: the ACME client of the Dorv server. Started by the server's
// keeper of the certificate storage as an unprivileged user, with its
// channel to the keeper as descriptor 3; never run by hand. It obtains a
// certificate for every name it is given, renews each at two thirds of its
// lifetime or when the CA's renewal information asks, tries again after
// failures with a growing delay, and between those times sleeps until the
// next one (or until the keeper goes).
#include <curl/curl.h>
#include <poll.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <ctime>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "acme_http.h"
#include "acme_renewal_info.h"
#include "acme_schedule.h"
#include "acme_session.h"
#include "keeper_link.h"

namespace {

using namespace dv_acme_client;

constexpr int kChannel = 3;
// The longest sleep: the wall clock may jump (or the machine sleep), so the
// schedule is looked at again at least this often.
constexpr long kMaxSleepSeconds = 60L * 60;
constexpr long kMillisecondsPerSecond = 1000;
constexpr std::time_t kNever = std::numeric_limits<std::time_t>::max();
// A renewal the CA asks for comes at most this often for one name: a CA
// that asks for every new certificate to be replaced at once is not
// followed into a loop of orders.
constexpr long kMinAskedRenewalSpacingSeconds = 60L * 60;
// The most of a CA's words that a log line carries.
constexpr std::size_t kMaxWhyBytes = 300;

struct client_settings {
    session_settings session;
    long retry_seconds = 60;
    std::vector<std::string> names;
    std::string ca_pem;
};

client_settings read_settings(const std::string& text) {
    client_settings s;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line == "ca") {
            s.ca_pem = at < text.size() ? text.substr(at) : std::string();
            break;
        }
        const std::size_t blank = line.find(' ');
        if (blank == std::string::npos) continue;
        const std::string key = line.substr(0, blank);
        const std::string value = line.substr(blank + 1);
        if (key == "directory") s.session.directory = value;
        else if (key == "email") s.session.email = value;
        else if (key == "retry") s.retry_seconds = std::max(1L, std::atol(value.c_str()));
        else if (key == "name") s.names.push_back(value);
    }
    return s;
}

std::string date_text(std::time_t when) {
    std::tm tm{};
    gmtime_r(&when, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return text;
}

struct name_state {
    std::string name;
    // When the certificate is renewed: two thirds of its lifetime, or the
    // time chosen in the CA's window.
    std::time_t due = 0;
    // After a failed order, not again before this.
    std::time_t retry_at = 0;
    int failures = 0;
    // The certificate in use, its identifier for the renewal information
    // (empty when it has none), and what the CA last said of it.
    std::optional<validity> valid;
    std::string cert_id;
    std::time_t ask_at = kNever;
    int ask_failures = 0;
    std::optional<renewal_window> window;
    // When the last renewal asked for by the CA was ordered (0: none).
    std::time_t asked_renewal = 0;
};

// A certificate (stored or just obtained) in use for state.name: its
// renewal at two thirds of its life until the CA says otherwise, and its
// renewal information asked for at once.
void take_certificate(name_state& state, const std::string& pem, const validity& v) {
    state.valid = v;
    state.due = renewal_time(v);
    state.cert_id = cert_id_of(pem).value_or("");
    state.ask_at = state.cert_id.empty() ? kNever : 0;
    state.ask_failures = 0;
    state.window.reset();
}

// Asks the CA when state's certificate is to be renewed. The CA's window
// decides, earlier or later than two thirds of the lifetime: the CA knows
// of revocations, of mis-issuance and of its own load, which the
// certificate's dates do not tell, and it is asked for again as it says;
// a time is chosen at random in the window so that the CA's clients do
// not all come at once. Without an answer that reads, the last window
// read stands, else two thirds of the lifetime.
void ask_renewal_info(name_state& state, session& acme, http_client& http, keeper_link& keeper,
                      long retry_seconds, std::mt19937_64& random) {
    const std::time_t now = std::time(nullptr);
    std::string why;
    const std::optional<std::string> base = acme.renewal_info_url(why);
    if (base && base->empty()) {
        state.ask_at = kNever;  // the CA offers no renewal information
        return;
    }
    std::optional<renewal_window> window;
    http_reply reply;
    if (base) {
        reply = http.get(*base + (base->back() == '/' ? "" : "/") + state.cert_id);
        window = reply.status == 200 ? parse_renewal_info(reply.body) : std::nullopt;
        if (!window) {
            why = reply.status == 200 ? "no window that reads in the answer" : problem_text(reply);
        }
    }
    if (!window) {
        state.ask_failures++;
        const long delay = std::min(std::max(retry_delay(retry_seconds, state.ask_failures), kMinRenewalInfoRecheckSeconds),
                                    kDefaultRenewalInfoRecheckSeconds);
        state.ask_at = now + delay;
        // Said once for a run of failures; a CA that cannot be reached at
        // all is not known to offer the information, and is reported by
        // the order when one is due.
        if (state.ask_failures == 1 && base)
            keeper.log("Could not read the CA's renewal information for " + state.name + " (" + why.substr(0, kMaxWhyBytes) +
                       "); renewing it from " + date_text(std::max({state.due, state.retry_at, now})) + ", asking again in " +
                       std::to_string(delay) + " s");
        return;
    }
    state.ask_failures = 0;
    state.ask_at = now + recheck_delay(reply.retry_after, now);
    // The same window keeps the time chosen in it.
    if (state.window == window) return;
    state.window = window;
    std::time_t due = bounded_renewal_time(*state.valid, time_in_window(*window, now, random()));
    if (state.asked_renewal != 0) due = std::max(due, state.asked_renewal + kMinAskedRenewalSpacingSeconds);
    state.due = due;
    keeper.log("The CA asks for " + state.name + " to be renewed from " + date_text(window->start) + " to " +
               date_text(window->end) + "; renewing it from " + date_text(std::max(due, now)));
}

// Sleeps until `until` or until the keeper's end; false at its end.
bool sleep_until(keeper_link& keeper, std::time_t until) {
    const std::time_t now = std::time(nullptr);
    const long seconds = std::min<long>(until > now ? until - now : 0, kMaxSleepSeconds);
    pollfd p{keeper.fd(), POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(seconds * kMillisecondsPerSecond));
    // The keeper sends nothing unasked: anything readable is its end.
    return ready <= 0;
}

}  // namespace

int main() {
    keeper_link keeper(kChannel);
    const std::optional<dv_acme::wire::message> config = keeper.configuration();
    if (!config) return 1;
    const client_settings settings = read_settings(config->body);
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != 0) {
        keeper.log("libcurl could not be started");
        return 1;
    }
    http_client http(settings.ca_pem);
    session acme(http, keeper, settings.session);

    std::random_device seed;
    std::mt19937_64 random(seed());
    std::vector<name_state> names;
    for (const std::string& name : settings.names) {
        name_state state;
        state.name = name;
        if (const std::optional<std::string> pem = keeper.get({"cert", name})) {
            if (const std::optional<validity> v = certificate_validity(*pem)) take_certificate(state, *pem, *v);
        }
        names.push_back(state);
    }
    while (!keeper.ended()) {
        bool stored = false;
        for (name_state& state : names) {
            // Renewal information is not asked for once the certificate
            // has expired: it is renewed then anyway.
            if (state.ask_at <= std::time(nullptr)) {
                if (state.valid && std::time(nullptr) < state.valid->not_after)
                    ask_renewal_info(state, acme, http, keeper, settings.retry_seconds, random);
                else
                    state.ask_at = kNever;
            }
            if (keeper.ended()) break;
            const std::time_t now = std::time(nullptr);
            if (std::max(state.due, state.retry_at) > now) continue;
            // The certificate replaced is named when the CA's window set
            // the time.
            const bool asked = state.window.has_value();
            std::string why;
            const std::optional<std::string> pem = acme.obtain(state.name, asked ? state.cert_id : "", why);
            const std::optional<validity> v = pem ? certificate_validity(*pem) : std::nullopt;
            if (v) {
                stored = true;
                state.failures = 0;
                state.retry_at = 0;
                if (asked) state.asked_renewal = now;
                take_certificate(state, *pem, *v);
                state.due = std::max(state.due, now + 1);
                keeper.log("Obtained a certificate for " + state.name + ", valid until " + date_text(v->not_after) +
                           "; renewing it from " + date_text(state.due));
            } else {
                state.failures++;
                const long delay = retry_delay(settings.retry_seconds, state.failures);
                state.retry_at = now + delay;
                keeper.log("Could not obtain a certificate for " + state.name + ": " +
                           (why.empty() ? std::string("the stored certificate does not read") : why) +
                           "; trying again in " + std::to_string(delay) + " s");
            }
            if (keeper.ended()) break;
        }
        if (stored && !keeper.install()) break;
        std::time_t next = std::time(nullptr) + kMaxSleepSeconds;
        for (const name_state& state : names) next = std::min({next, std::max(state.due, state.retry_at), state.ask_at});
        if (!sleep_until(keeper, next)) break;
    }
    curl_global_cleanup();
    return 0;
}
