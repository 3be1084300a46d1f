// The directory index for the request handler; dv_directory_index
// (dv_server.h) is the same for C callers.
#ifndef DV_DIRINDEX_H
#define DV_DIRINDEX_H

#include "dv_server.h"

#include "handler_answer.h"

namespace dv {

// The same for the request handler: an index file may leave an error page
// to send; a listing never does.
outcome directory_index(request& rq, const host_choice& host, const char* path, const char* req_path);

}  // namespace dv

#endif
