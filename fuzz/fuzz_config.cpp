// The configuration reader on arbitrary files. Each input is written to a
// file in a private directory and read after a fresh dv_config_init; the
// result must be 0 or 1 and the record must stay inside its tables: an
// unbroken run of ports ended by the empty slot, counts within capacity,
// rule directories ending in "/", defined names unique and terminated.
//
// Lines that reach outside the fuzzer's directory are rewritten before the
// read, keeping the line count: the arguments of Include and IncludeOptional
// become the names of prepared files (one that includes itself, one that
// fails, one that is missing), LoadModule's become the fuzzer's own module
// (fuzz_module.c: it claims Fuzz... directives and uses every tool) or a
// path that does not exist, ServerRoot's a directory inside the private one
// (the working directory is restored after each input). The words are found with the
// same splitter the reader uses, so quoting cannot hide a directive.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include "cm_log.h"
#include "cm_string.h"
#include "dv_config.h"
#include "fuzz_check.h"

namespace {

int home_fd = -1;  // the private directory, restored as working directory
std::string home;

constexpr const char* kInput = "input.conf";
constexpr const char* kIncludes[] = {"good.conf", "bad.conf", "self.conf", "missing.conf"};
constexpr const char* kServerRoots[] = {".", "sub", "missing-dir"};
constexpr const char* kModules[] = {DORV_FUZZ_MODULE, "./no-such-module.so"};

void write_file(const char* name, std::string_view content) {
    FILE* f = std::fopen(name, "wb");
    FUZZ_CHECK(f != nullptr, "cannot write %s", name);
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
}

std::string rewrite_line(const std::string& raw) {
    std::string seen;
    for (char c : raw)
        if (c != '\r' && c != '\0') seen += c;
    fuzz::words words(cm_split(seen.c_str(), " \t"));
    if (words == nullptr || words.get()[0] == nullptr) return raw;
    const char* name = words.get()[0];
    const bool include = cm_strcaseequ(name, "Include") || cm_strcaseequ(name, "IncludeOptional");
    const bool module = cm_strcaseequ(name, "LoadModule");
    const bool root = cm_strcaseequ(name, "ServerRoot");
    if (!include && !module && !root) return raw;
    std::string line = name;
    size_t i = 1;
    for (char** w = words.get() + 1; *w != nullptr; ++w, ++i) {
        const size_t pick = std::strlen(*w) + i;
        line += ' ';
        line += include  ? kIncludes[pick % std::size(kIncludes)]
                : module ? kModules[pick % std::size(kModules)]
                         : kServerRoots[pick % std::size(kServerRoots)];
    }
    return line;
}

std::string rewrite(std::string_view in) {
    std::string out;
    size_t pos = 0;
    for (;;) {
        const size_t lf = in.find('\n', pos);
        out += rewrite_line(std::string(in.substr(pos, lf == std::string_view::npos ? lf : lf - pos)));
        if (lf == std::string_view::npos) break;
        out += '\n';
        pos = lf + 1;
    }
    return out;
}

void check_entry(const dv_config_entry& e, const char* which) {
    FUZZ_CHECK(e.dir_count >= 0 && e.dir_count <= DV_MAX_DIRS, "%s: dir_count %d", which, e.dir_count);
    FUZZ_CHECK(e.mime_count >= 0 && e.mime_count <= DV_MAX_MIMES, "%s: mime_count %d", which, e.mime_count);
    FUZZ_CHECK(e.icon_count >= 0 && e.icon_count <= DV_MAX_ICONS, "%s: icon_count %d", which, e.icon_count);
    FUZZ_CHECK(e.index_count >= 0 && e.index_count <= DV_MAX_INDEXES, "%s: index_count %d", which, e.index_count);
    FUZZ_CHECK(e.readme_count >= 0 && e.readme_count <= DV_MAX_READMES, "%s: readme_count %d", which, e.readme_count);
    FUZZ_CHECK(e.hideport == -1 || e.hideport == 0 || e.hideport == 1, "%s: hideport %d", which, e.hideport);
    for (int i = 0; i < e.dir_count; ++i) {
        const dv_dir_entry& d = e.dirs[i];
        FUZZ_CHECK(d.name && d.dir && *d.dir && d.dir[std::strlen(d.dir) - 1] == '/', "%s: rule %d", which, i);
        FUZZ_CHECK(d.type == DV_DIR_ALLOW || d.type == DV_DIR_DENY, "%s: rule %d type %d", which, i, d.type);
    }
    for (int i = 0; i < e.mime_count; ++i) FUZZ_CHECK(e.mimes[i].ext && e.mimes[i].mime, "%s: mime %d", which, i);
    for (int i = 0; i < e.icon_count; ++i) FUZZ_CHECK(e.icons[i].mime && e.icons[i].icon, "%s: icon %d", which, i);
    for (int i = 0; i < e.index_count; ++i) FUZZ_CHECK(e.indexes[i] != nullptr, "%s: index %d", which, i);
    for (int i = 0; i < e.readme_count; ++i) FUZZ_CHECK(e.readmes[i] != nullptr, "%s: readme %d", which, i);
}

void check_config() {
    int ports = 0;
    while (ports <= DV_MAX_PORTS && config.ports[ports] != DV_PORT_EMPTY) ++ports;
    FUZZ_CHECK(ports <= DV_MAX_PORTS, "the port list has no end marker");
    for (int i = ports; i <= DV_MAX_PORTS; ++i)
        FUZZ_CHECK(config.ports[i] == DV_PORT_EMPTY, "port slot %d used after the end marker", i);
    std::set<std::string> names;
    int n = 0;
    while (n <= DV_MAX_DEFINES && config.defined[n] != nullptr) {
        FUZZ_CHECK(names.insert(config.defined[n]).second, "\"%s\" defined twice", config.defined[n]);
        ++n;
    }
    FUZZ_CHECK(n <= DV_MAX_DEFINES, "the defined names have no end");
    FUZZ_CHECK(config.vhost_count >= 0 && config.vhost_count <= DV_MAX_VHOSTS, "vhost_count %d", config.vhost_count);
    FUZZ_CHECK(config.module_count >= 0 && config.module_count <= DV_MAX_MODULES, "module_count %d",
               config.module_count);
    FUZZ_CHECK(config.server_root && config.server_admin, "server root or admin missing");
    for (int i = 0; i < config.module_count; ++i) FUZZ_CHECK(config.modules[i] != nullptr, "module %d is null", i);
    check_entry(config.root, "root");
    for (int i = 0; i < config.vhost_count; ++i) {
        FUZZ_CHECK(config.vhosts[i].name != nullptr, "virtual host %d has no name", i);
        check_entry(config.vhosts[i], "virtual host");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char dir[] = "/tmp/dorv-fuzz-config-XXXXXX";
    FUZZ_CHECK(mkdtemp(dir) != nullptr, "mkdtemp");
    home = dir;
    FUZZ_CHECK(chdir(dir) == 0, "chdir");
    std::atexit([] {
        const std::string cmd = "rm -rf '" + home + "'";
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", home.c_str());
    });
    home_fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    FUZZ_CHECK(home_fd >= 0, "open the private directory");
    mkdir("sub", 0700);
    write_file("good.conf", "Listen 8080\nDefine FROM_INCLUDE\nBeginVirtualHost inc:81\nDocumentRoot /x\n");
    write_file("bad.conf", "Listen 1\nNoSuchDirective here\n");
    write_file("self.conf", "Define SELF\nIncludeOptional self.conf\n");
    logfile = std::fopen("/dev/null", "w");
    cm_do_log = true;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    write_file(kInput, rewrite(std::string_view(reinterpret_cast<const char*>(data), size)));
    dv_config_init();
    const int result = dv_config_read(kInput);
    FUZZ_CHECK(result == 0 || result == 1, "dv_config_read gave %d", result);
    check_config();
    FUZZ_CHECK(fchdir(home_fd) == 0, "restore the working directory");
    return 0;
}
