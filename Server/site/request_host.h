// The host name and port that the request handler selected the host entry
// with, kept for the modules of the same request (dv_request_host).
#ifndef DV_REQUEST_HOST_H
#define DV_REQUEST_HOST_H

#include <string>
#include <string_view>

namespace dv {

// Makes name and port, as given to dv_vhost_match, what dv_request_host
// answers while the object lives: the handler keeps one for the rest of the
// request, so every module hook sees exactly what selected the document
// root and the change of root. Afterwards the earlier answer (none, outside
// a request) is back.
class request_host_scope {
public:
    request_host_scope(std::string_view name, int port);
    ~request_host_scope();
    request_host_scope(const request_host_scope&) = delete;
    request_host_scope& operator=(const request_host_scope&) = delete;

    const char* name() const { return name_.c_str(); }
    int port() const { return port_; }

private:
    std::string name_;
    int port_;
    const request_host_scope* outer_;
};

}  // namespace dv

#endif
