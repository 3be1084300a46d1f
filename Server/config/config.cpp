// The configuration record: one static record, filled at start-up and only
// read afterwards. Each connection process works on its own copy.
//
// The record is tens of MiB of zero pages. By the fork-page rule (HACKING.md)
// dv_config_init writes a field only when it differs from its default and
// never walks virtual-host slots that no earlier read has used.
#include "dv_config.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "access.h"
#include "access_log.h"
#include "cm_log.h"
#include "cm_string.h"
#include "config_entry.h"
#include "host_settings.h"
#include "host_users.h"
#include "icons_directory.h"
#include "keepalive_settings.h"
#include "listen_addresses.h"
#include "listen_settings.h"
#include "proxy_settings.h"
#include "acme_settings.h"
#include "tls_config.h"

dv_config config;

namespace {

constexpr const char* kDefaultServerRoot = "/cygdrive/c/Dorv";
constexpr const char* kDefaultServerAdmin = "webmaster@localhost";
constexpr const char* kAlwaysDefined = "HAS_CHROOT";

// Virtual-host slots that any read since the start of the process has used.
// Slots past it still hold the zero bytes of static storage.
int vhost_high_water = 0;

template <typename T>
void set_if_differs(T& field, const T& value) {
    if (field != value) field = value;
}

void free_text(char*& text) {
    if (text == nullptr) return;
    std::free(text);
    text = nullptr;
}

// Frees the texts and tables of one host entry; the counts are left to the
// caller, who knows which defaults the entry gets.
void free_entry(dv_config_entry& entry) {
    free_text(entry.name);
    free_text(entry.root);
    free_text(entry.chroot_path);
    for (int i = 0; i < dv::used_count(entry.dir_count, DV_MAX_DIRS); i++) {
        free_text(entry.dirs[i].name);
        free_text(entry.dirs[i].dir);
    }
    for (int i = 0; i < dv::used_count(entry.mime_count, DV_MAX_MIMES); i++) {
        free_text(entry.mimes[i].ext);
        free_text(entry.mimes[i].mime);
    }
    for (int i = 0; i < dv::used_count(entry.icon_count, DV_MAX_ICONS); i++) {
        free_text(entry.icons[i].mime);
        free_text(entry.icons[i].icon);
    }
    for (int i = 0; i < dv::used_count(entry.index_count, DV_MAX_INDEXES); i++) free_text(entry.indexes[i]);
    for (int i = 0; i < dv::used_count(entry.readme_count, DV_MAX_READMES); i++) free_text(entry.readmes[i]);
}

void reset_ports() {
    for (auto& slot : config.ports) set_if_differs(slot, DV_PORT_EMPTY);
}

void reset_vhosts() {
    vhost_high_water = std::max(vhost_high_water, dv::used_count(config.vhost_count, DV_MAX_VHOSTS));
    for (int i = 0; i < vhost_high_water; i++) free_entry(config.vhosts[i]);
    set_if_differs(config.vhost_count, 0);
}

void reset_root_entry() {
    dv_config_entry& root = config.root;
    free_entry(root);
    set_if_differs(root.mime_count, 0);
    set_if_differs(root.dir_count, 0);
    set_if_differs(root.icon_count, 0);
    set_if_differs(root.index_count, 0);
    set_if_differs(root.readme_count, 0);
    set_if_differs(root.hideport, dv::kPortShown);
}

void reset_defines() {
    for (auto& name : config.defined) {
        if (name == nullptr) break;
        free_text(name);
    }
}

void reset_texts() {
    set_if_differs(config.module_count, 0);
    free_text(config.extension);
    free_text(config.server_root);
    free_text(config.server_admin);
    config.server_root = cm_strdup(kDefaultServerRoot);
    config.server_admin = cm_strdup(kDefaultServerAdmin);
}

// The host name as the system reports it; the last byte of the field always
// stays NUL. A failing call leaves the name empty.
void fetch_hostname() {
    char name[DV_HOSTNAME_MAX + 1] = {};
    if (gethostname(name, DV_HOSTNAME_MAX) != 0) {
        cm_log("Config", "Could not get the host name");
        name[0] = '\0';
    }
    name[DV_HOSTNAME_MAX] = '\0';
    if (std::memcmp(config.hostname, name, sizeof name) != 0) std::memcpy(config.hostname, name, sizeof name);
}

}  // namespace

void dv_config_init(void) {
    reset_ports();
    reset_vhosts();
    reset_root_entry();
    reset_texts();
    reset_defines();
    fetch_hostname();
    dv_add_define(kAlwaysDefined);
    dv_listen::reset();
    dv_listen::reset_addresses();
    dv::forget_compiled_rules();
    dv_proxy::reset();
    dv_icons::reset();
    dv_access::reset();
    dv_host::reset();
    dv_keepalive::reset();
    dv::clear_host_users();
    dv_tls::reset();
    dv_acme::reset();
}
