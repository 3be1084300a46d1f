// The ProxyProtocol ports and the TrustedProxy prefixes.
#include "proxy_settings.h"

#include <algorithm>
#include <vector>

namespace dv_proxy {

namespace {

std::vector<int> ports;
std::vector<dv::address_prefix> proxies;

}  // namespace

void add_port(int port) {
    if (!on_port(port)) ports.push_back(port);
}

bool on_port(int port) { return std::find(ports.begin(), ports.end(), port) != ports.end(); }

bool any_port() { return !ports.empty(); }

void add_trusted(const dv::address_prefix& prefix) { proxies.push_back(prefix); }

bool trusted(const sockaddr_storage& address) {
    return std::any_of(proxies.begin(), proxies.end(),
                       [&](const dv::address_prefix& p) { return dv::prefix_contains(p, address); });
}

// Written only when there is something to forget: every page the listening
// process has written is paid again at every fork.
void reset() {
    if (!ports.empty()) std::vector<int>().swap(ports);
    if (!proxies.empty()) std::vector<dv::address_prefix>().swap(proxies);
}

}  // namespace dv_proxy
