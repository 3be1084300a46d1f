// The access decision for a client of either family, which the request
// handler and the listings make; dv_permission_allowed (dv_config.h) is
// the same decision for an IPv4 client, as modules have it.
#ifndef DV_ACCESS_H
#define DV_ACCESS_H

#include <sys/socket.h>

#include "dv_config.h"

namespace dv {

// Whether the file-system path may be served to the client for the host
// entry (the root entry when null). A virtual host's rules shadow the root
// entry's for every path they cover. Of the rules that cover the path, the
// last one that decides for the client wins: "all" decides for everyone,
// an address or prefix of either family for the clients inside it (an
// IPv4-mapped IPv6 client as its IPv4 address); any other word decides
// nothing. A path that no deciding rule covers is refused.
bool access_allowed(const char* path, const sockaddr_storage& client, const dv_config_entry* vhost);

// Whether the directory of a rule (ending in "/") covers the path: the
// directory itself, without its last "/" too, and everything below it; a
// run of "/" counts as one on both sides. Header sections cover so too.
bool dir_covers(const char* dir, const char* path);

// What the word of an Allow or Deny rule is: "all", an address or prefix,
// or anything else (a rule that covers and never decides).
enum class rule_word { everyone, address, other };
rule_word classify_rule_word(const char* word);

// Reads the word of rule `index` of entry once, when the configuration
// reader takes the rule, so that no request reads an address again. A rule
// whose word has been replaced since is read again at every decision.
void compile_rule(const dv_config_entry& entry, int index);
// Forgets every rule read so (with the rest of the configuration).
void forget_compiled_rules();

}  // namespace dv

#endif
