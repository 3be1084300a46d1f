// The C response writer. Every response to a client goes out through here
// or through the response record behind it.
#include "response.h"

#include "request.h"
#include "response_record.h"

extern "C" void _dv_process_page(void*, int sock, const char* status, const char* type, FILE* f,
                                 const unsigned char* doc, size_t size, char** headers, time_t mtime, time_t cmtime) {
    try {
        dv::response r;
        r.status = status != nullptr ? status : "";
        r.type = type;
        // A stream takes precedence over memory when both are given.
        if (f != nullptr) {
            r.source = dv::body_source::stream;
            r.stream = f;
        } else if (doc != nullptr) {
            r.source = dv::body_source::memory;
            r.memory = doc;
        }
        r.size = size;
        for (char** h = headers; h != nullptr && h[0] != nullptr && h[1] != nullptr; h += 2)
            r.headers.emplace_back(h[0], h[1]);
        r.mtime = mtime;
        r.cmtime = cmtime;
        dv::answer_on(sock, [&](dv::request& rq) {
            r.head_only = rq.head_only;
            dv::send_response(rq.conn.transport(), r);
        });
    } catch (...) {
        // Out of memory while building the headers: the response is dropped
        // and the connection closes.
    }
}

extern "C" void dv_process_page(void* ssl, int sock, const char* status, const char* type, FILE* f,
                                const unsigned char* doc, size_t size, time_t mtime, time_t cmtime) {
    _dv_process_page(ssl, sock, status, type, f, doc, size, nullptr, mtime, cmtime);
}
