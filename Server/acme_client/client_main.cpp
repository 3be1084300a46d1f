// dorv-acme: the ACME client of the Dorv server. Started by the server's
// keeper of the certificate storage as an unprivileged user, with its
// channel to the keeper as descriptor 3; never run by hand. It obtains a
// certificate for every name it is given, renews each at two thirds of its
// lifetime, tries again after failures with a growing delay, and between
// those times sleeps until the next one (or until the keeper goes).
#include <curl/curl.h>
#include <poll.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "acme_http.h"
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
    std::time_t due = 0;
    int failures = 0;
};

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

    std::vector<name_state> names;
    for (const std::string& name : settings.names) {
        name_state state{name};
        if (const std::optional<std::string> pem = keeper.get({"cert", name})) {
            if (const std::optional<validity> v = certificate_validity(*pem)) state.due = renewal_time(*v);
        }
        names.push_back(state);
    }
    while (!keeper.ended()) {
        bool stored = false;
        for (name_state& state : names) {
            const std::time_t now = std::time(nullptr);
            if (state.due > now) continue;
            std::string why;
            const std::optional<std::string> pem = acme.obtain(state.name, why);
            const std::optional<validity> v = pem ? certificate_validity(*pem) : std::nullopt;
            if (v) {
                stored = true;
                state.failures = 0;
                state.due = std::max(renewal_time(*v), now + 1);
                keeper.log("Obtained a certificate for " + state.name + ", valid until " + date_text(v->not_after) +
                           "; renewing it from " + date_text(state.due));
            } else {
                state.failures++;
                const long delay = retry_delay(settings.retry_seconds, state.failures);
                state.due = now + delay;
                keeper.log("Could not obtain a certificate for " + state.name + ": " +
                           (why.empty() ? std::string("the stored certificate does not read") : why) +
                           "; trying again in " + std::to_string(delay) + " s");
            }
            if (keeper.ended()) break;
        }
        if (stored && !keeper.install()) break;
        std::time_t next = std::time(nullptr) + kMaxSleepSeconds;
        for (const name_state& state : names) next = std::min(next, state.due);
        if (!sleep_until(keeper, next)) break;
    }
    curl_global_cleanup();
    return 0;
}
