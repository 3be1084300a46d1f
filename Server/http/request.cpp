// The request record of the handler, and the current request.
#include "request.h"

#include <utility>

namespace dv {

namespace {

// Holds the request being served, so that code given only a socket can find it. The guards form a
// stack: each saves the previous pointer and restores it, so they must end in reverse order.
request* g_current = nullptr;

}  // namespace

request::request(connection& on) noexcept : conn(on), host{config.hostname, on.slot().port, &config.root} {}

request::~request() { dv_free_request(&record); }

void request::choose_host(std::string name, int port, dv_config_entry* entry) {
    chosen_name_ = std::move(name);
    // host.name borrows from chosen_name_, so the name is stored first.
    host = {chosen_name_.c_str(), port, entry};
    chosen_ = true;
}

current_request::current_request(request& r) noexcept : outer_(g_current) { g_current = &r; }

current_request::~current_request() { g_current = outer_; }

request* current() { return g_current; }

request* current_on(int sock) {
    return g_current != nullptr && g_current->conn.descriptor() == sock ? g_current : nullptr;
}

}  // namespace dv
