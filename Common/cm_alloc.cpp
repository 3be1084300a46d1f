// Allocation that never hands back null: running out of memory ends the
// process with one line on standard error.
#include "cm_alloc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" void cm_alloc_failed(size_t size) {
    if (size > 0)
        std::fprintf(stderr, "dorv: out of memory (%zu bytes)\n", size);
    else
        std::fputs("dorv: out of memory\n", stderr);
    std::abort();
}

extern "C" void* cm_xmalloc(size_t size) {
    void* p = std::malloc(size > 0 ? size : 1);
    if (p == nullptr) cm_alloc_failed(size);
    return p;
}

extern "C" char* cm_xstrndup(const char* str, size_t len) {
    auto* out = static_cast<char*>(cm_xmalloc(len + 1));
    if (len > 0) std::memcpy(out, str, len);
    out[len] = '\0';
    return out;
}
