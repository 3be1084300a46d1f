/* The answer for a directory whose request path ends with "/": an index
 * file or a generated listing. The C function is plain C. */
#ifndef DV_DIRINDEX_H
#define DV_DIRINDEX_H

#include "dv_config.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sends on sock the first index file of the host entry's list that opens
 * and that the access rules allow, or else the listing of path; name and
 * port are the host that the page names. */
void dv_directory_index(void* ssl, int sock, const char* path, const char* req_path, dv_config_entry* vhost_entry,
                        const char* name, int port);

#ifdef __cplusplus
}

#include "handler_answer.h"

namespace dv {

// The same for the request handler: an index file may leave an error page
// to send; a listing never does.
outcome directory_index(request& rq, const host_choice& host, const char* path, const char* req_path);

}  // namespace dv
#endif

#endif
