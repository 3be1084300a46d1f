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

#include "cm_log.h"
#include "cm_string.h"
#include "dv_config.h"
#include "handover.h"
#include "host_users.h"
#include "server.h"
#include "signals.h"
#include "signature.h"
#include "version.h"

int running = 1;

namespace {

constexpr const char* kDefaultConfigPath = "/cygdrive/c/Dorv/etc/dorv.conf";
constexpr int kRunLoop = -1;
constexpr mode_t kLogMode = 0666;  // as fopen creates it, less the umask

// The -l file in force, for reopening; it points into the argument vector.
const char* log_path = nullptr;

void print_version(const char* program) {
    std::printf("Dorv HTTPd Dorv/%s\n", dv_version);
    std::printf("Copyright (C) the Dorv HTTPd authors.\n");
    std::printf("This is free software; see the source for copying conditions.\n");
    std::printf("\n");
    std::printf("Usage: %s [--config|-C config] [--verbose|-v] [--version|-V]\n", program ? program : "");
    std::printf("--config  | -C config      : Specify config\n");
    std::printf("--logfile | -l logfile     : Specify logfile\n");
    std::printf("--verbose | -v             : Verbose mode\n");
    std::printf("--version | -V             : Version information\n");
}

bool is_option(const char* arg, const char* long_form, const char* short_form) {
    return std::strcmp(arg, long_form) == 0 || std::strcmp(arg, short_form) == 0;
}

// Replaces the log stream by `path` opened for appending. Mode "a" opens
// the descriptor with O_APPEND: every connection process writes its lines
// through its own copy of it, and each write then lands whole at the end of
// the file, never over another process's line.
bool open_logfile(const char* path) {
    if (logfile != nullptr && logfile != stderr) std::fclose(logfile);
    // Never leave the stream pointing at a closed file.
    logfile = stderr;
    log_path = nullptr;
    FILE* f = std::fopen(path, "a");
    if (f == nullptr) return false;
    logfile = f;
    log_path = path;
    return true;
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
        } else {
            std::fprintf(stderr, "Unknown option: %s\n", arg);
            return 1;
        }
    }
    return kRunLoop;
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
    const bool reloading = dv_handover::take_from_environment();
    const char* confpath = kDefaultConfigPath;
    const int options = read_options(argc, argv, &confpath);
    if (options != kRunLoop) {
        dv_handover::report_failure("the command line was refused");
        return options;
    }

    // A reload reports why the new configuration cannot serve.
    if (reloading) cm_log_keep_last(true);
    dv_config_init();
    if (dv_config_read(confpath) != 0) {
        std::fputs("Could not read the config\n", stderr);
        dv_handover::report_failure(cm_log_last());
        return 1;
    }
    if (dv_server_init() != 0) {
        std::fputs("Could not initialize the server\n", stderr);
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
