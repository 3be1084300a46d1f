// Start-up: the command line, the configuration, the listeners, the server
// signature and the signals, in that order. Every message of this file goes
// to standard error (or standard output for the version text).
#include "startup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cm_alloc.h"
#include "cm_log.h"
#include "cm_string.h"
#include "config_reader.h"
#include "dv_config.h"
#include "dv_server.h"
#include "handover.h"
#include "host_users.h"
#include "server.h"
#include "signals.h"
#include "signature.h"

int running = 1;

namespace {

constexpr const char* kDefaultConfigPath = "/cygdrive/c/Dorv/etc/dorv.conf";
#ifndef DORV_MANDIR
#define DORV_MANDIR "/usr/local/share/man"
#endif
constexpr const char* kManualDirectory = DORV_MANDIR;
constexpr int kRunLoop = -1;
constexpr mode_t kLogMode = 0640;  // less the umask; never for all to read

// The -l file in force, for reopening, made absolute as it was first opened:
// SIGUSR1 reopens it after the change to ServerRoot, and a reload (started
// from the start directory) opens the same file.
std::string log_path_text;
const char* log_path = nullptr;
// -t: read the configuration, report, and end.
bool check_only = false;

void print_version(const char* program) {
    std::printf("Dorv HTTPd Dorv/%s\n", dv_version);
    std::printf("Copyright (C) the Dorv HTTPd authors.\n");
    std::printf("This is free software; see the source for copying conditions.\n");
    std::printf("\n");
    std::printf("Usage: %s [--config|-C config] [--logfile|-l logfile] [--verbose|-v] [--version|-V]\n",
                program ? program : "");
    std::printf("--config  | -C config      : Specify config\n");
    std::printf("--logfile | -l logfile     : Specify logfile\n");
    std::printf("--verbose | -v             : Verbose mode\n");
    std::printf("--version | -V             : Version information\n");
}

void print_help(const char* program) {
    std::printf("Usage: %s [options]\n", program != nullptr ? program : "dorv");
    std::printf("Dorv HTTPd %s, a static HTTP file server.\n", dv_version);
    std::printf("\n");
    std::printf("  -C, --config FILE   read the configuration from FILE\n");
    std::printf("                      (without it: %s)\n", kDefaultConfigPath);
    std::printf("  -l, --logfile FILE  append the log to FILE instead of standard error\n");
    std::printf("  -t, --check         read the configuration as a start would (includes, modules),\n");
    std::printf("                      bind nothing, print \"configuration OK\" or the wrong line;\n");
    std::printf("                      the exit status is 0 or 1\n");
    std::printf("  -v, --verbose       also write the diagnostic log\n");
    std::printf("  -V, --version       print the version and a usage summary\n");
    std::printf("  -h, --help          print this help\n");
    std::printf("\n");
    std::printf("Signals: SIGHUP reloads the configuration, SIGUSR1 reopens the -l file,\n");
    std::printf("SIGTERM stops the server.\n");
    std::printf("Manual pages: dorv(8) and dorv.conf(5), in %s (man 8 dorv).\n", kManualDirectory);
}

bool is_option(const char* arg, const char* long_form, const char* short_form) {
    return std::strcmp(arg, long_form) == 0 || std::strcmp(arg, short_form) == 0;
}

// Replaces the log stream by `path` opened for appending (created mode 0640
// less the umask), with O_APPEND: every connection process writes its lines
// through its own copy of it, and each write then lands whole at the end of
// the file, never over another process's line.
bool open_logfile(const char* path) {
    if (logfile != nullptr && logfile != stderr) std::fclose(logfile);
    // Never leave the stream pointing at a closed file.
    logfile = stderr;
    log_path = nullptr;
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogMode);
    FILE* f = fd >= 0 ? fdopen(fd, "a") : nullptr;
    if (f == nullptr) {
        if (fd >= 0) close(fd);
        return false;
    }
    logfile = f;
    return cm_no_throw([&] {
        log_path_text = path;
        if (path[0] != '/') {
            char* here = getcwd(nullptr, 0);
            if (here != nullptr) log_path_text = std::string(here) + "/" + path;
            std::free(here);
        }
        log_path = log_path_text.c_str();
        return true;
    });
}

void turn_verbose_on() {
    if (cm_do_log) return;
    cm_do_log = true;
    cm_log("", "This is Dorv HTTPd, version %s", dv_version);
}

// Reads the options. Returns kRunLoop to go on with start-up, otherwise
// the exit status.
int read_options(int argc, char** argv, const char** confpath) {
    if (argv == nullptr) return kRunLoop;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg == nullptr || arg[0] != '-') continue;
        const bool takes_value = is_option(arg, "--config", "-C") || is_option(arg, "--logfile", "-l");
        if (takes_value && i + 1 >= argc) {
            std::fputs("Missing argument\n", stderr);
            return 1;
        }
        if (is_option(arg, "--config", "-C")) {
            *confpath = argv[++i];
        } else if (is_option(arg, "--logfile", "-l")) {
            if (!open_logfile(argv[++i])) {
                std::fputs("Failed to open logfile\n", stderr);
                return 1;
            }
        } else if (is_option(arg, "--verbose", "-v")) {
            turn_verbose_on();
        } else if (is_option(arg, "--version", "-V")) {
            print_version(argv[0]);
            return 0;
        } else if (is_option(arg, "--help", "-h")) {
            print_help(argv[0]);
            return 0;
        } else if (is_option(arg, "--check", "-t")) {
            check_only = true;
        } else {
            std::fprintf(stderr, "Unknown option: %s\n", arg);
            return 1;
        }
    }
    return kRunLoop;
}

// The reason for a failed start, on standard error below the line that says
// what failed, unless the diagnostic log has just written it there.
void print_reason(const std::string& reason) {
    if (reason.empty() || (cm_do_log && logfile == stderr)) return;
    std::fprintf(stderr, "%s\n", reason.c_str());
}

// -t: the configuration read as a start would read it, nothing bound.
int check_configuration(const char* confpath) {
    cm_log_keep_last(true);
    dv_config_init();
    if (dv_config_read(confpath) != 0) {
        std::fputs("Could not read the config\n", stderr);
        print_reason(dv_reader::failure());
        return 1;
    }
    if (dv_server_check() != 0) {
        std::fputs("Could not initialize the server\n", stderr);
        print_reason(cm_log_last());
        return 1;
    }
    // What a start as root would refuse, or warn about, the check does too.
    if (!dv::check_root_serving()) {
        std::fputs("Refusing to serve as root\n", stderr);
        return 1;
    }
    cm_log_keep_last(false);
    std::fputs("configuration OK\n", stdout);
    return 0;
}

}  // namespace

void dv_reopen_logfile() {
    if (log_path == nullptr || logfile == nullptr || logfile == stderr) return;
    cm_flush_log();
    const int fd = open(log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogMode);
    if (fd < 0) {
        cm_log("Server", "Could not reopen the log file: %s", std::strerror(errno));
        return;
    }
    // The stream keeps its descriptor number, so nothing that holds the
    // stream needs to know.
    if (dup2(fd, fileno(logfile)) < 0) cm_log("Server", "Could not reopen the log file: %s", std::strerror(errno));
    close(fd);
}

int startup(int argc, char** argv) {
    dv_handover::remember_command_line(argc, argv);
    // A server started by a reload finds what it is handed in its environment.
    (void)dv_handover::take_from_environment();
    const char* confpath = kDefaultConfigPath;
    const int options = read_options(argc, argv, &confpath);
    if (options != kRunLoop) {
        dv_handover::report_failure("the command line was refused");
        return options;
    }

    if (check_only) return check_configuration(confpath);

    // A failed start says why on standard error, and a reload tells the
    // running server.
    cm_log_keep_last(true);
    dv_config_init();
    if (dv_config_read(confpath) != 0) {
        std::fputs("Could not read the config\n", stderr);
        print_reason(dv_reader::failure());
        dv_handover::report_failure(cm_log_last());
        return 1;
    }
    if (dv_server_init() != 0) {
        std::fputs("Could not initialize the server\n", stderr);
        print_reason(cm_log_last());
        dv_handover::report_failure(cm_log_last());
        return 1;
    }
    // A host that a server running as root would serve as root is named
    // before the server counts as running; RootServes off refuses to start.
    if (!dv::check_root_serving()) {
        std::fputs("Refusing to serve as root\n", stderr);
        dv_handover::report_failure("a host would be served as root, and RootServes is off");
        return 1;
    }
    cm_log_keep_last(false);

    // From the line below on, the server counts as running and may be sent
    // its signals: they wait for the loop.
    dv_signals::block();
    dv_build_signature(dv_server, sizeof dv_server, dv_version, dv_platform, config.extension);
    char* line = cm_strcat(dv_server, " running...");
    cm_force_log(line);
    std::free(line);

    std::signal(SIGCHLD, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    return kRunLoop;
}
