// The answer for a directory: its first index file that opens, or else a
// generated listing with directories first, an optional readme below the
// table and the server's address line.
#include "dirindex.h"

#include <sys/stat.h>

#include <string>

#include "access.h"
#include "client_address.h"
#include "cm_file.h"
#include "cm_string.h"
#include "config_entry.h"
#include "dv_config.h"
#include "dv_http.h"
#include "handler_answer.h"
#include "handler_file.h"
#include "listing_page.h"
#include "mime.h"
#include "persistence.h"
#include "request.h"
#include "response_record.h"

namespace {

// Whether the access rules let the file at `file_path` be served. They
// hold for an index file and a readme by their own paths, not only by the
// directory's: a Deny on the file must not be led around through the
// directory. The rules look at the path and the client.
bool allowed_by_rules(const std::string& file_path, dv_config_entry* entry) {
    return dv::access_allowed(file_path.c_str(), dv::client_address(), entry);
}

// Sends the first index file that opens and that the rules allow, without
// its time; false when none does. A denied name is passed over like a
// missing one.
bool send_index_file(dv::request& rq, const char* path, dv_config_entry* entry, dv::outcome& answer) {
    const dv_config_entry& lists = entry->index_count != 0 ? *entry : config.root;
    for (int i = 0; i < lists.index_count; ++i) {
        const std::string candidate = cm_path_join(path, lists.indexes[i]);
        if (!allowed_by_rules(candidate, entry)) continue;
        struct stat st {};
        cm_fd file = dv::open_regular_fd(candidate.c_str(), st);
        if (!file) continue;
        const char* mime = dv_get_mime(dv::find_extension(candidate.c_str()), entry);
        answer = dv::answer_file(rq, file.get(), st, mime, dv::file_times::none);
        return true;
    }
    return false;
}

void send_listing(dv::request& rq, const char* path, const char* req_path, dv_config_entry* entry, const char* name,
                  int port) {
    dv::listing_page page(path, req_path, entry, name, port);
    dv::response r;
    r.status = dv_http_status(200);
    r.type = "text/html";
    r.source = dv::body_source::writer;
    r.writer = &page;
    r.size = page.length();
    r.head_only = rq.head_only;
    dv::add_site_headers(rq, r);
    // A page cut short leaves the client unable to tell where the next
    // response would begin: the connection ends with it.
    if (!dv::send_response(rq.conn.transport(), r)) dv::set_current_persistence({});
}

}  // namespace

namespace dv {

outcome directory_index(request& rq, const host_choice& host, const char* path, const char* req_path) {
    outcome answer = outcome::done();
    try {
        if (send_index_file(rq, path, host.entry, answer)) return answer;
        send_listing(rq, path, req_path, host.entry, host.name, host.port);
    } catch (...) {
        // Out of memory: the connection ends without a listing, or with the
        // part of it that had gone out.
        set_current_persistence({});
    }
    return answer;
}

}  // namespace dv
