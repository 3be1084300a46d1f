// What a module asks to find the host entry of the request it is offered:
// the name and port that the handler selected it with.
#include "request_host.h"

#include "dv_module.h"

namespace {

const dv::request_host_scope* active = nullptr;

}  // namespace

namespace dv {

request_host_scope::request_host_scope(std::string_view name, int port) : name_(name), port_(port), outer_(active) {
    active = this;
}

request_host_scope::~request_host_scope() { active = outer_; }

}  // namespace dv

extern "C" int dv_request_host(const char** name, int* port) {
    if (name != nullptr) *name = active != nullptr ? active->name() : nullptr;
    if (port != nullptr) *port = active != nullptr ? active->port() : 0;
    return active != nullptr ? 0 : 1;
}
