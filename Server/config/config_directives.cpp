// The directives the reader knows itself, one small function each, and the
// table that names them. A failing directive logs a line-numbered message
// and stops the read; no earlier effect is undone.
#include "config_reader.h"

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "access.h"
#include "acme_directives.h"
#include "access_log.h"
#include "cm_alloc.h"
#include "cm_decimal.h"
#include "cm_log.h"
#include "cm_string.h"
#include "config_entry.h"
#include "conn_table.h"
#include "defines.h"
#include "dv_config.h"
#include "dv_module.h"
#include "host_name.h"
#include "host_settings.h"
#include "host_users.h"
#include "icons_directory.h"
#include "keepalive_settings.h"
#include "listen_addresses.h"
#include "listen_settings.h"
#include "listen_word.h"
#include "module_hooks.h"
#include "net_address.h"
#include "proxy_settings.h"
#include "tls_config.h"
#include "tls_directives.h"

namespace dv_reader {

namespace {

// The new text is copied before the old one is freed, so `value` may point into the text that
// `field` holds now. `field` must be null or own memory that std::free can release; afterwards it
// owns the copy, which the next dv_config_init frees.
void replace_text(char*& field, const char* value) {
    char* copy = cm_strdup(value);
    std::free(field);
    field = copy;
}

// Whether one more entry fits a table of capacity; fails the line if not.
bool has_room(FileState& state, int count, int capacity, const char* message) {
    // `count` is the index that the next entry would take, so the last entry that fits is at
    // capacity - 1. On false the line has already failed, and callers return without a message of
    // their own.
    if (count < capacity) return true;
    state.fail(message);
    return false;
}

// Gives DV_MAX_PORTS when no slot is free; add_ports passes the result to has_room as a count,
// which turns that value into the "Too many ports" failure.
int first_empty_port() {
    int slot = 0;
    while (slot < DV_MAX_PORTS && config.ports[slot] != DV_PORT_EMPTY) slot++;
    return slot;
}

// ---- Includes and defined names

void include(FileState& state, const Line& line) {
    for (int i = 1; i < line.argc && state.stop == 0; i++) {
        // The loop condition looks at state.stop, so the first file that fails keeps the remaining
        // words of the line from being read.
        if (include_file(state, line.words[i]) != 0) state.stop = 1;
    }
}

void include_optional(FileState& state, const Line& line) {
    // A missing or broken file is passed over; an include cycle is not.
    for (int i = 1; i < line.argc && state.stop == 0; i++) {
        // The result is dropped here: only include_overflowed() decides whether the read stops. It
        // has to be asked after each file, before the next one is opened.
        include_file(state, line.words[i]);
        if (include_overflowed()) {
            state.stop = 1;
        } else {
            forget_failure();
        }
    }
}

void define(FileState& state, const Line& line) {
    const char* name = line.arg(1);
    if (name == nullptr) return state.fail("Missing name at line %d");
    // A name that is already defined skips the room check, so repeating a Define passes even when
    // the table is full.
    if (!dv::is_defined(name) &&
        !has_room(state, dv::define_count(), DV_MAX_DEFINES, "Too many defined names at line %d")) {
        return;
    }
    dv_add_define(name);
}

void undefine(FileState& state, const Line& line) {
    const char* name = line.arg(1);
    if (name == nullptr) return state.fail("Missing name at line %d");
    dv_delete_define(name);
}

// ---- Directory sections and access rules

void begin_directory(FileState& state, const Line& line) {
    // state.dir doubles as the mark of an open section: non-null between BeginDirectory and
    // EndDirectory. Sections therefore cannot nest, and Allow, Deny and Header read it to learn
    // which directory they belong to.
    if (state.dir) return state.fail("Already in directory section at line %d");
    const char* path = line.arg(1);
    if (path == nullptr) return state.fail("Missing directory at line %d");
    // The stored path ends in a slash whichever way it was written: "/srv/www" becomes
    // "/srv/www/", and "/srv/www/" is copied unchanged. Both branches give a fresh heap copy,
    // which state.dir then owns.
    state.dir.reset(cm_endswith(path, "/") ? cm_strdup(path) : cm_strcat(path, "/"));
}

void end_directory(FileState& state, const Line&) {
    if (!state.dir) return state.fail("Not in directory section at line %d");
    state.dir.reset();
}

// A rule whose word is neither "all" nor an address covers its directory
// and decides nothing, which is almost never what was meant.
void warn_rule_word(const FileState& state, const Line& line, const char* word) {
    // The text is put together here because it carries the directive and the word as well as the
    // line number. It is a warning only: state.stop stays as it is and add_rule goes on to store
    // the rule.
    const std::string message = std::string("Warning: ") + line.words[0] + " " + word + " at line " +
                                std::to_string(state.ln) +
                                " is neither all nor an address or prefix: it covers its directory and decides "
                                "nothing";
    cm_force_log(message.c_str());
}

// Appends one rule to the host entry being filled. Until the last statement dir_count is the index
// of the new rule, not yet counted, so a line that fails on the way leaves the table as it was.
void add_rule(FileState& state, const Line& line, DV_DIR_TYPE type) {
    if (!state.dir) return state.fail("Not in directory section at line %d");
    const char* word = line.arg(1);
    if (word == nullptr) return state.fail("Missing argument at line %d");
    dv_config_entry& entry = *state.current;
    if (!has_room(state, entry.dir_count, DV_MAX_DIRS, "Too many access rules at line %d")) return;
    if (dv::classify_rule_word(word) == dv::rule_word::other) warn_rule_word(state, line, word);
    dv_dir_entry& rule = entry.dirs[entry.dir_count];
    rule.name = cm_strdup(word);
    // The rule needs its own copies: EndDirectory frees the text in state.dir, while the rule
    // stays until the configuration is reset, which frees both strings one by one.
    rule.dir = cm_strdup(state.dir.get());
    rule.type = type;
    // Compiling takes the entry and an index rather than the rule, so name, dir and type must be
    // in place before this call. The count is raised only after it.
    dv::compile_rule(entry, entry.dir_count);
    entry.dir_count++;
}

void allow(FileState& state, const Line& line) { add_rule(state, line, DV_DIR_ALLOW); }
void deny(FileState& state, const Line& line) { add_rule(state, line, DV_DIR_DENY); }

// ---- Virtual-host sections

void begin_virtual_host(FileState& state, const Line& line) {
    // state.vhost marks the open section and state.current says where host settings go. From here
    // to EndVirtualHost the directives that write through state.current fill the new entry instead
    // of config.root; global ones such as Listen are not affected.
    if (state.vhost) return state.fail("Already in virtual host section at line %d");
    const char* host = line.arg(1);
    if (host == nullptr) return state.fail("Missing virtual host at line %d");
    if (!has_room(state, config.vhost_count, DV_MAX_VHOSTS, "Too many virtual hosts at line %d")) return;

    // The marker keeps the word as written, port included; the entry's name below gets only the
    // part before the port.
    state.vhost.reset(cm_strdup(host));
    dv_config_entry& entry = config.vhosts[config.vhost_count++];
    // The slot may have served an earlier read. The reset then freed its texts but left its
    // counts, so without these zeros the new host would start with stale counts over entries whose
    // pointers are null.
    entry.dir_count = 0;
    entry.mime_count = 0;
    entry.icon_count = 0;
    entry.index_count = 0;
    entry.readme_count = 0;
    // A new host starts with neither shown nor hidden chosen; HidePort or ShowPort inside the
    // section overwrites this.
    entry.hideport = dv::kHidePortInherited;
    // "host:port" answers on that port only; "host:" on port 0. An IPv6
    // literal keeps its brackets: "[::1]:8080".
    const dv::name_and_port split = dv::split_name_and_port(host);
    // replace_text and cm_atoi want NUL-terminated text, hence the std::string temporaries. They
    // live to the end of their statement, by which time the name has been copied.
    replace_text(entry.name, std::string(split.name).c_str());
    // -1 stands for a word without a port. "example.com:8080" gives the name "example.com" and
    // port 8080, while "example.com" alone gives -1, which stays distinct from the 0 of
    // "example.com:".
    entry.port = split.port ? cm_atoi(std::string(*split.port).c_str()) : -1;
    state.current = &entry;
}

void end_virtual_host(FileState& state, const Line&) {
    if (!state.vhost) return state.fail("Not in virtual host section at line %d");
    state.vhost.reset();
    // Without this, host settings after the section would still land in the virtual host's entry.
    state.current = &config.root;
}

// ---- Conditional blocks

void begin_if_common(FileState& state, const Line& line, bool inverted) {
    const char* type = line.arg(1);
    if (type == nullptr) {
        cm_log("Config", "Missing condition type at line %d", state.ln);
        return;
    }
    // ifbr is the number of blocks open, this one included. It is raised before the condition is
    // looked at, so it counts blocks whose condition does not hold too, and EndIf lowers it for
    // either kind.
    state.ifbr++;
    bool holds = false;
    if (cm_strcaseequ(type, "True")) {
        holds = true;
    } else if (cm_strcaseequ(type, "False")) {
        holds = false;
    } else if (cm_strcaseequ(type, "Defined")) {
        const char* name = line.arg(2);
        if (name == nullptr) return state.fail("Missing name at line %d");
        holds = dv::is_defined(name);
    } else {
        return state.fail("Unknown condition type at line %d");
    }
    // The inversion comes after the type has been evaluated, so it works alike for each type:
    // "BeginIfNot Defined X" holds when X is not defined, and "BeginIfNot False" holds.
    if (inverted) holds = !holds;
    // ignore records the depth outside the block that does not hold. With two blocks already open,
    // a third that fails its condition has ifbr 3 and sets ignore to 2.
    if (!holds) state.ignore = state.ifbr - 1;
}

void begin_if(FileState& state, const Line& line) { begin_if_common(state, line, false); }
void begin_if_not(FileState& state, const Line& line) { begin_if_common(state, line, true); }

void end_if(FileState& state, const Line&) {
    // The check keeps the depth from going below zero on an EndIf that has no open block.
    if (state.ifbr == 0) return state.fail("Missing BeginIf at line %d");
    state.ifbr--;
}

// ---- Ports and host settings

// The slots of Listen and ListenTLS: the port in the low 32 bits, and for
// ListenTLS the flag in bit 32, which tells the connection to speak TLS.
constexpr uint64_t kTlsFlag = uint64_t{1} << 32;

// Each word takes the first free slot, and the slot counts as taken only once config.ports[slot]
// is written at the end of the round, so the search is repeated for every word. Ports stored
// before a failing word stay in the table.
void add_ports(FileState& state, const Line& line, uint64_t flags) {
    // Ports are global, also inside a virtual-host section. "PORT" listens
    // on every IPv4 address, "A.B.C.D:PORT" and "[IPV6]:PORT" on one.
    for (int i = 1; i < line.argc; i++) {
        const dv::listen_word word = dv::read_listen_word(line.words[i]);
        if (word.error != nullptr) return state.fail(word.error);
        const int slot = first_empty_port();
        if (!has_room(state, slot, DV_MAX_PORTS, "Too many ports at line %d")) return;
        const int port = static_cast<int>(word.port);
        // A word without a colon is a port alone. It gets no address entry and its log line names
        // no address.
        const bool bare = std::strchr(line.words[i], ':') == nullptr;
        std::string on = bare ? "" : " on " + dv_listen::address_label(word.address);
        if (flags == kTlsFlag) on += " (TLS)";
        cm_log("Config", "Going to listen at port %d%s", port, on.c_str());
        // The address is kept under the same slot number as the port, so the two tables must be
        // filled with one index.
        if (!bare) dv_listen::set_address(slot, word.address);
        // For ListenTLS on 443 the slot holds 4294967296 + 443 = 4294967739; for Listen it holds
        // plain 443. Code that wants the port must take the low 32 bits, as the whole value is not
        // a port number once the flag is set.
        config.ports[slot] = static_cast<uint64_t>(static_cast<int64_t>(port)) | flags;
    }
}

void listen(FileState& state, const Line& line) { add_ports(state, line, 0); }

void listen_tls(FileState& state, const Line& line) {
    // Checked here because add_ports does nothing and reports nothing for a line without words.
    if (line.argc < 2) return state.fail("Missing port at line %d");
    add_ports(state, line, kTlsFlag);
    // add_ports returns nothing, so state.stop tells whether it failed. Only the first ListenTLS
    // line that succeeds is remembered; 0 means none so far.
    if (state.stop == 0 && dv_tls::settings.listen_line == 0) dv_tls::settings.listen_line = state.ln;
}

// Both switches write to the entry being filled: the virtual host inside its section, the root
// entry elsewhere. The last one read wins.
void hide_port(FileState& state, const Line&) { state.current->hideport = dv::kPortHidden; }
void show_port(FileState& state, const Line&) { state.current->hideport = dv::kPortShown; }

void chroot_directory(FileState& state, const Line& line) {
    const char* path = line.arg(1);
    if (path == nullptr) return state.fail("Missing path at line %d");
    // The path is only stored here; the process does not change its root while the configuration
    // is read.
    replace_text(state.current->chroot_path, path);
}

void force_log(FileState& state, const Line& line) {
    const char* text = line.arg(1);
    if (text == nullptr) return state.fail("Missing log at line %d");
    cm_force_log(text);
}

void server_root(FileState& state, const Line& line) {
    const char* path = line.arg(1);
    if (path == nullptr) return state.fail("Missing path at line %d");
    // This changes the working directory of the process during the read. A later directive that
    // opens a relative path, such as AccessLog with its file, resolves it against this directory,
    // so the place of ServerRoot in the configuration matters.
    if (chdir(path) != 0) {
        // Not reported: later relative paths are then taken from here.
    }
    // The path is stored as written even when chdir failed. It replaces the default that
    // dv_config_init put there.
    replace_text(config.server_root, path);
}

void server_admin(FileState& state, const Line& line) {
    const char* email = line.arg(1);
    if (email == nullptr) return state.fail("Missing email at line %d");
    replace_text(config.server_admin, email);
}

void document_root(FileState& state, const Line& line) {
    const char* path = line.arg(1);
    if (path == nullptr) return state.fail("Missing path at line %d");
    // The file-system root is kept as the empty text, so that joining it with
    // a request path gives no doubled slash.
    replace_text(state.current->root, std::strcmp(path, "/") == 0 ? "" : path);
}

// Global, like the listening settings: the icons are the server's, not a
// host's.
void icons_directory(FileState& state, const Line& line) {
    const char* path = line.arg(1);
    if (path == nullptr) return state.fail("Missing path at line %d");
    dv_icons::set_directory(path);
}

void mime_type(FileState& state, const Line& line) {
    const char* ext = line.arg(1);
    const char* mime = line.arg(2);
    if (ext == nullptr) return state.fail("Missing extension at line %d");
    if (mime == nullptr) return state.fail("Missing MIME at line %d");
    dv_config_entry& entry = *state.current;
    // Both arguments are checked before the table is touched, and the count goes up last, so a
    // failed line leaves no half-filled entry. A repeated extension is appended as a further
    // entry, not merged with the earlier one.
    if (!has_room(state, entry.mime_count, DV_MAX_MIMES, "Too many MIME types at line %d")) return;
    entry.mimes[entry.mime_count].ext = cm_strdup(ext);
    entry.mimes[entry.mime_count].mime = cm_strdup(mime);
    entry.mime_count++;
}

void icon(FileState& state, const Line& line) {
    const char* mime = line.arg(1);
    const char* path = line.arg(2);
    if (mime == nullptr) return state.fail("Missing MIME at line %d");
    if (path == nullptr) return state.fail("Missing path at line %d");
    dv_config_entry& entry = *state.current;
    if (!has_room(state, entry.icon_count, DV_MAX_ICONS, "Too many icons at line %d")) return;
    // The entry owns both copies; the reset frees them by walking icon_count entries, so a text
    // stored without raising the count would be leaked.
    entry.icons[entry.icon_count].mime = cm_strdup(mime);
    entry.icons[entry.icon_count].icon = cm_strdup(path);
    entry.icon_count++;
}

void directory_index(FileState& state, const Line& line) {
    dv_config_entry& entry = *state.current;
    for (int i = 1; i < line.argc; i++) {
        // Room is checked for each word rather than once for the line: names that fit are kept,
        // and the first that does not fails the line. Names from several DirectoryIndex lines
        // follow one another in the order read.
        if (!has_room(state, entry.index_count, DV_MAX_INDEXES, "Too many index files at line %d")) return;
        entry.indexes[entry.index_count++] = cm_strdup(line.words[i]);
    }
}

void readme_file(FileState& state, const Line& line) {
    dv_config_entry& entry = *state.current;
    // Works as directory_index does: several words and several lines add up to one list in the
    // order read.
    for (int i = 1; i < line.argc; i++) {
        if (!has_room(state, entry.readme_count, DV_MAX_READMES, "Too many readme files at line %d")) return;
        entry.readmes[entry.readme_count++] = cm_strdup(line.words[i]);
    }
}

void readme(FileState& state, const Line& line) {
    // The note is logged at each use, and the line then has the full effect of ReadmeFile.
    cm_force_log("NOTE: Readme directive is deprecated.");
    readme_file(state, line);
}

// ---- Access logs

void access_log(FileState& state, const Line& line) {
    const char* path = line.arg(1);
    if (path == nullptr) return state.fail("Missing path at line %d");
    // argc counts the directive's own name, so 3 is the name, the path and a format. A format with
    // spaces must reach this point as one word.
    if (line.argc > 3) return state.fail("Too many arguments at line %d");
    const char* format = line.argc > 2 ? line.arg(2) : "default";
    std::string why;
    // set_log compiles the format before it opens the file, so a bad format creates no file. A
    // second AccessLog for the same host replaces the first, and hosts that name the same path
    // share one descriptor.
    if (!dv_access::set_log(state.current, path, format, why)) {
        // The reason is known only at run time, while state.fail is given a message that takes
        // just the line number. So the message is logged here and the read is stopped by hand.
        cm_log("Config", "Bad access log at line %d: %s", state.ln, why.c_str());
        state.stop = 1;
    }
}

// ---- Validators

// "on" or "off", in any letter case; fails the line otherwise.
bool read_switch(FileState& state, const char* word, bool& out) {
    // `out` is written only when true is returned, so a caller must not use it after false.
    if (word == nullptr) {
        state.fail("Missing argument at line %d");
        return false;
    }
    if (cm_strcaseequ(word, "on") || cm_strcaseequ(word, "off")) {
        out = cm_strcaseequ(word, "on");
        return true;
    }
    state.fail("Expected on or off at line %d");
    return false;
}

void etag(FileState& state, const Line& line) {
    bool on = false;
    if (read_switch(state, line.arg(1), on)) dv_host::set_etag(state.current, on);
}

// ---- Precompressed siblings

void precompressed(FileState& state, const Line& line) {
    if (line.argc < 2) return state.fail("Missing coding at line %d");
    // The list is built in full before it is handed over, in the order of the words, so an unknown
    // coding leaves the host's setting untouched.
    dv_host::coding_list codings;
    for (int i = 1; i < line.argc; i++) {
        const dv_host::coding* c = dv_host::find_coding(line.words[i]);
        if (c == nullptr) return state.fail("Unknown coding at line %d");
        codings.push_back(*c);
    }
    dv_host::set_precompressed(state.current, std::move(codings));
}

// ---- Response headers

// Header [always] NAME VALUE: in a directory section for what is served from
// under it, else for the host.
void header(FileState& state, const Line& line) {
    // "always" is a keyword only when a name and a value follow it. "Header always X-A 1" has argc
    // 4, so the name is word 2 and the value word 3; "Header always 1" has argc 3 and sets a
    // header named "always".
    const bool always = line.argc == 4 && cm_strcaseequ(line.arg(1), "always");
    const int first = always ? 2 : 1;
    // The last index allowed is first + 1. "Header X-A b c" has argc 4 with first = 1, and 4 > 3
    // fails it; a value with spaces has to arrive as one word.
    if (line.argc > first + 2) return state.fail("Too many arguments at line %d");
    const char* name = line.arg(first);
    const char* value = line.arg(first + 1);
    if (name == nullptr) return state.fail("Missing header name at line %d");
    if (value == nullptr) return state.fail("Missing header value at line %d");
    // Null means that the pair is accepted. Otherwise the returned text goes to state.fail as its
    // message, so it must have the same form as the literal messages here.
    if (const char* refusal = dv_host::header_refusal(name, value)) return state.fail(refusal);
    // Outside a directory section state.dir.get() is null, and that is how add_header learns that
    // the header is for the whole host.
    dv_host::add_header(state.current, state.dir.get(), {name, value, always});
}

// ---- Listening processes

// A whole number from 0 to max, written in decimal digits only.
bool read_count(FileState& state, const char* word, int max, int& out) {
    // Callers pass line.arg(1) unchecked, so a missing word is reported here. `out` is written
    // only on success, and a setting therefore keeps its earlier value when the line fails.
    if (word == nullptr) {
        state.fail("Missing number at line %d");
        return false;
    }
    const cm_decimal number = cm_read_decimal(word, static_cast<std::uint64_t>(max));
    // This test comes before the range test so that the two mistakes get their own messages: "12x"
    // is not a number, while a number above max is out of range.
    if (!number.digits_only()) {
        state.fail("Not a number at line %d");
        return false;
    }
    if (!number) {
        state.fail("Number out of range at line %d");
        return false;
    }
    // The cast cannot lose anything: the value is at most max, which is itself an int.
    out = static_cast<int>(number.value);
    return true;
}

void max_connections(FileState& state, const Line& line) {
    int value = 0;
    // The limit is the capacity of the connection table. Zero passes here, unlike in
    // ListenProcesses and KeepAliveTimeout, which refuse it themselves.
    if (read_count(state, line.arg(1), dv_conn::kCapacity, value)) dv_listen::settings.max_connections = value;
}

void max_connections_per_client(FileState& state, const Line& line) {
    int value = 0;
    if (read_count(state, line.arg(1), dv_conn::kCapacity, value)) dv_listen::settings.max_per_client = value;
}

void max_listing_entries(FileState& state, const Line& line) {
    int value = 0;
    if (read_count(state, line.arg(1), dv_listen::kMaxListingEntriesLimit, value))
        dv_listen::settings.max_listing_entries = value;
}

void max_connection_memory(FileState& state, const Line& line) {
    int value = 0;
    if (read_count(state, line.arg(1), dv_listen::kMaxConnectionMemoryLimit, value))
        dv_listen::settings.max_connection_memory = value;
}

void head_grace(FileState& state, const Line& line) {
    int value = 0;
    if (read_count(state, line.arg(1), dv_listen::kMaxHeadGrace, value)) dv_listen::settings.head_grace = value;
}

// How many leading bits of an IPv6 client's address the per-client cap
// counts together.
void client_prefix_ipv6(FileState& state, const Line& line) {
    int value = 0;
    // With 64, clients whose addresses share their first 64 bits are counted against one cap; with
    // kIPv6Bits each address counts alone.
    if (read_count(state, line.arg(1), dv::kIPv6Bits, value)) dv_listen::settings.ipv6_prefix = value;
}

// Listening ports whose connections begin with a PROXY protocol header.
void proxy_protocol(FileState& state, const Line& line) {
    if (line.argc < 2) return state.fail("Missing port at line %d");
    for (int i = 1; i < line.argc; i++) {
        int port = 0;
        // Ports are added as they are read, so those before a bad word stay. They are not compared
        // with the Listen lines, and ProxyProtocol may come before or after them.
        if (!read_count(state, line.words[i], static_cast<int>(dv::kMaxSlotPort), port)) return;
        dv_proxy::add_port(port);
    }
}

// The balancers that may send a PROXY protocol header.
void trusted_proxy(FileState& state, const Line& line) {
    if (line.argc < 2) return state.fail("Missing address at line %d");
    for (int i = 1; i < line.argc; i++) {
        // parse_prefix takes a single address as well as a prefix; the word "all", which Allow and
        // Deny know, has no special treatment here.
        const auto prefix = dv::parse_prefix(line.words[i]);
        if (!prefix) return state.fail("Not an address or prefix at line %d");
        dv_proxy::add_trusted(*prefix);
    }
}

void listen_processes(FileState& state, const Line& line) {
    const char* word = line.arg(1);
    // "auto" must be looked for before read_count, which would refuse it as not a number. A
    // missing word falls through to read_count, which reports it.
    if (word != nullptr && cm_strcaseequ(word, "auto")) {
        dv_listen::settings.processes = dv_listen::kAutoProcesses;
        return;
    }
    int value = 0;
    if (!read_count(state, word, dv_listen::kMaxProcesses, value)) return;
    // read_count accepts from 0 upwards, so the lower limit of 1 is kept here.
    if (value == 0) return state.fail("Number out of range at line %d");
    dv_listen::settings.processes = value;
}

// What a server running as root does with a host that no User applies to.
void root_serves(FileState& state, const Line& line) {
    const char* word = line.arg(1);
    // The choice is one for the whole server: no host entry is passed, so inside a virtual-host
    // section it has the same effect as outside.
    if (word != nullptr && cm_strcaseequ(word, "on")) return dv::set_root_serves(true);
    if (word != nullptr && cm_strcaseequ(word, "off")) return dv::set_root_serves(false);
    // Reached for a missing word and for a wrong one alike, so one message serves both.
    state.fail("RootServes takes on or off at line %d");
}

// ---- Persistent connections

void keep_alive(FileState& state, const Line& line) {
    const char* word = line.arg(1);
    if (word == nullptr) return state.fail("Missing argument at line %d");
    // The settings are global, so a KeepAlive inside a virtual-host section changes them for every
    // host.
    if (cm_strcaseequ(word, "on")) {
        dv_keepalive::settings.enabled = true;
    } else if (cm_strcaseequ(word, "off")) {
        dv_keepalive::settings.enabled = false;
    } else {
        state.fail("Expected on or off at line %d");
    }
}

void keep_alive_timeout(FileState& state, const Line& line) {
    int value = 0;
    if (!read_count(state, line.arg(1), dv_keepalive::kMaxTimeout, value)) return;
    // No idle time at all would close every connection before a client
    // could send its next request.
    if (value == 0) return state.fail("Number out of range at line %d");
    dv_keepalive::settings.timeout = value;
}

void max_keep_alive_requests(FileState& state, const Line& line) {
    int value = 0;
    if (read_count(state, line.arg(1), dv_keepalive::kMaxRequests, value)) dv_keepalive::settings.max_requests = value;
}

// ---- Modules

void load_module(FileState& state, const Line& line) {
    for (int i = 1; i < line.argc; i++) {
        // Room is checked before the module is loaded, so no handle is obtained that the table
        // could not keep.
        if (!has_room(state, config.module_count, DV_MAX_MODULES, "Too many modules at line %d")) return;
        void* handle = dv_module_load(line.words[i]);
        if (handle == nullptr) return state.fail("Could not load the module at line %d");
        // The handle is kept even when the module's init fails.
        config.modules[config.module_count++] = handle;
        // The module's index is module_count - 1 only after the store above has raised the count,
        // so this must stay after it. The lookup also comes before dv_module_init.
        dv::hooks_of(config.module_count - 1);  // looked up now, once
        // A failing init stops the read without a message from here. Modules named earlier on the
        // line stay loaded and keep their slots.
        if (dv_module_init(handle) != 0) {
            state.stop = 1;
            return;
        }
    }
}

// A new directive needs a handler with this signature and a row here; the array takes its size
// from the rows. Names are compared without regard to letter case and the first match wins, so two
// names that differ only in case would hide the later one.
constexpr std::array kDirectives{
    Directive{"Include", include},
    Directive{"IncludeOptional", include_optional},
    Directive{"Define", define},
    Directive{"Undefine", undefine},
    Directive{"BeginDirectory", begin_directory},
    Directive{"EndDirectory", end_directory},
    Directive{"Allow", allow},
    Directive{"Deny", deny},
    Directive{"BeginVirtualHost", begin_virtual_host},
    Directive{"EndVirtualHost", end_virtual_host},
    Directive{"Listen", listen},
    Directive{"ListenTLS", listen_tls},
    Directive{"HidePort", hide_port},
    Directive{"ShowPort", show_port},
    Directive{"ChrootDirectory", chroot_directory},
    Directive{"ForceLog", force_log},
    Directive{"BeginIf", begin_if},
    Directive{"BeginIfNot", begin_if_not},
    Directive{"EndIf", end_if},
    Directive{"ServerRoot", server_root},
    Directive{"ServerAdmin", server_admin},
    Directive{"DocumentRoot", document_root},
    Directive{"MIMEType", mime_type},
    Directive{"Icon", icon},
    Directive{"IconsDirectory", icons_directory},
    Directive{"LoadModule", load_module},
    Directive{"DirectoryIndex", directory_index},
    Directive{"ReadmeFile", readme_file},
    Directive{"Readme", readme},
    Directive{"MaxConnections", max_connections},
    Directive{"MaxConnectionsPerClient", max_connections_per_client},
    Directive{"HeadGrace", head_grace},
    Directive{"MaxListingEntries", max_listing_entries},
    Directive{"MaxConnectionMemory", max_connection_memory},
    Directive{"ListenProcesses", listen_processes},
    Directive{"ClientPrefixIPv6", client_prefix_ipv6},
    Directive{"AccessLog", access_log},
    Directive{"ETag", etag},
    Directive{"Header", header},
    Directive{"Precompressed", precompressed},
    Directive{"ProxyProtocol", proxy_protocol},
    Directive{"TrustedProxy", trusted_proxy},
    Directive{"KeepAlive", keep_alive},
    Directive{"KeepAliveTimeout", keep_alive_timeout},
    Directive{"MaxKeepAliveRequests", max_keep_alive_requests},
    Directive{"RootServes", root_serves},
    Directive{"TLSCertificate", tls_certificate},
    Directive{"TLSCertificateKey", tls_certificate_key},
    Directive{"TLSProtocols", tls_protocols},
    Directive{"TLSCiphers", tls_ciphers},
    Directive{"TLSCipherSuites", tls_cipher_suites},
    Directive{"RedirectToHTTPS", redirect_to_https},
    Directive{"StrictTransportSecurity", strict_transport_security},
    Directive{"ACMEDirectory", acme_directory},
    Directive{"ACMEEmail", acme_email},
    Directive{"ACMEStorage", acme_storage},
    Directive{"ACMECACertificate", acme_ca_certificate},
    Directive{"ACMERetryDelay", acme_retry_delay},
};

}  // namespace

// Searches the table row by row. The pointer refers to a static row and stays valid for the life
// of the program; null means that the name is not a directive of this table.
const Directive* find_directive(const char* name) {
    for (const Directive& directive : kDirectives) {
        if (cm_strcaseequ(directive.name, name)) return &directive;
    }
    return nullptr;
}

}  // namespace dv_reader
