// What a server started by a reload tells the first process of its ACME
// settings. The keeper of the storage is the first process's, and the first
// process never reads the configuration again: without this, a name added
// by a reload (or a changed ACMEStorage, directory, e-mail or top-level
// User) would wait for the next start. The report is a few "key value"
// lines:
//
//   directory URL | email ADDRESS | storage DIR | ca-file FILE | retry N
//   user UID GID NAME      (the top level's User, which the client runs as)
//   name HOST              (one per name that asks, in order)
#ifndef DV_ACME_REPORT_H
#define DV_ACME_REPORT_H

#include <string>
#include <string_view>

#include "host_users.h"

namespace dv_acme {

// The running configuration's report; empty when no host asks by ACME.
std::string report();
// In the first process, with what the new server reported (empty: no host
// asks there): its settings replace this process's. True when what the
// keeper and the client work from has changed.
bool take_report(std::string_view text);
// The account of the top level's User, which the client runs as (null:
// none): the last report's once a reload has reported, else the
// configuration's.
const dv::host_user* top_user();

}  // namespace dv_acme

#endif
