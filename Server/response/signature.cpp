// The server signature, sent in every Server header and shown on error and
// index pages. Start-up fills it once, before any connection process exists.
#include "signature.h"

#include <cstdio>

char dv_server[DV_SERVER_SIGNATURE_SIZE];

void dv_build_signature(char* out, std::size_t size, const char* version, const char* platform, const char* extension) {
    if (out == nullptr || size == 0) return;
    // snprintf cuts an overlong signature at size - 1 and always terminates it.
    std::snprintf(out, size, "Dorv/%s (%s)%s", version ? version : "", platform ? platform : "",
                  extension ? extension : "");
}
