// The keeper's process and its answers to the client.
#include "acme_keeper.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string>

#include "acme_report.h"
#include "acme_settings.h"
#include "acme_storage.h"
#include "acme_tokens.h"
#include "acme_wire.h"
#include "close_notice.h"
#include "cm_log.h"
#include "dv_config.h"
#include "dv_server.h"
#include "privilege.h"
#include "signals.h"
#include "startup.h"

namespace dv_acme {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kClientName = "dorv-acme";
constexpr const char* kFallbackUser = "nobody";
// The descriptor of the channel in the client.
constexpr int kClientChannel = 3;
// A client that ended is started again after this.
constexpr auto kClientRestart = 60s;
// Two reloads asked for are this far apart at least, so that the second is
// not refused as one already under way.
constexpr auto kReloadGap = 3s;

void log_line(const std::string& text) { cm_force_log(("ACME: " + text).c_str()); }

// The keeper's signals, taken only while it waits (ppoll): SIGTERM ends
// it, SIGUSR1 reopens the log after a rotation.
volatile sig_atomic_t told_to_end = 0;
volatile sig_atomic_t told_to_reopen = 0;
sigset_t waiting_mask;  // while waiting: the signals above let through
sigset_t client_mask;   // what the client is started with

void on_signal(int signo) {
    if (signo == SIGTERM) told_to_end = 1;
    if (signo == SIGUSR1) told_to_reopen = 1;
}

void take_signals() {
    sigprocmask(SIG_SETMASK, nullptr, &client_mask);
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGUSR1, &action, nullptr);
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGTERM);
    sigaddset(&held, SIGUSR1);
    sigprocmask(SIG_BLOCK, &held, &waiting_mask);
    sigdelset(&waiting_mask, SIGTERM);
    sigdelset(&waiting_mask, SIGUSR1);
}

std::string client_path() {
    char self[PATH_MAX + 1] = "";
    const ssize_t n = readlink("/proc/self/exe", self, PATH_MAX);
    std::string path = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
    const std::size_t slash = path.rfind('/');
    return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/" + kClientName;
}

struct identity {
    uid_t uid;
    gid_t gid;
    std::string name;
};

// The top level's User, else nobody; the keeper's own when it is not root.
identity client_identity() {
    if (geteuid() != 0) return {geteuid(), getegid(), "the server's"};
    if (const dv::host_user* user = top_user()) return {user->uid, user->gid, user->name};
    if (const passwd* pw = getpwnam(kFallbackUser)) return {pw->pw_uid, pw->pw_gid, kFallbackUser};
    return {static_cast<uid_t>(-2), static_cast<gid_t>(-2), "65534"};
}

// In the client's process, before exec: the channel as descriptor 3, the
// user taken for good, nothing to regain.
[[noreturn]] void become_client(int channel, const identity& who, pid_t keeper, const std::string& path) {
    if (channel == kClientChannel) {
        const int flags = fcntl(channel, F_GETFD);
        if (flags >= 0) fcntl(channel, F_SETFD, flags & ~FD_CLOEXEC);
    } else if (dup2(channel, kClientChannel) < 0) {
        _exit(1);
    }
    close_range(kClientChannel + 1, ~0U, 0);
    sigprocmask(SIG_SETMASK, &client_mask, nullptr);
    if (chdir("/") != 0) _exit(1);
    if (geteuid() == 0 && dv::drop_to(who.uid, who.gid) != nullptr) _exit(1);
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    // Set after the change of user, which clears it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != keeper) _exit(1);
    execl(path.c_str(), kClientName, static_cast<char*>(nullptr));
    _exit(127);
}

class keeper {
public:
    explicit keeper(pid_t server) : server_(server) {}
    [[noreturn]] void run();

private:
    [[noreturn]] void end();
    bool start_client();
    void client_ended();
    void answer(const wire::message& m);
    bool known_name(const std::string& name) const {
        return std::find(settings.names.begin(), settings.names.end(), name) != settings.names.end();
    }
    std::string config_text() const;
    void reply(const std::vector<std::string>& words, std::string_view body = {}) {
        (void)wire::send_message(channel_, words, body);
    }
    int timeout_ms(Clock::time_point now) const;

    pid_t server_;
    pid_t client_ = -1;
    int channel_ = -1;
    Clock::time_point restart_at_{};
    Clock::time_point reload_at_ = Clock::time_point::max();
    Clock::time_point reloaded_at_{};
    std::string folder_;
    std::string ca_pem_;  // ACMECACertificate's certificates, read while root
};

// The settings in the words a reload reports them in (the client takes
// the ones it needs), then the CA's certificates.
std::string keeper::config_text() const { return report() + (ca_pem_.empty() ? "" : "ca\n" + ca_pem_); }

bool keeper::start_client() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        log_line(std::string("Could not start the ACME client: ") + std::strerror(errno));
        return false;
    }
    const identity who = client_identity();
    const std::string path = client_path();
    const pid_t self = getpid();
    cm_flush_log();
    const pid_t pid = fork();
    if (pid == 0) {
        close(pair[0]);
        become_client(pair[1], who, self, path);
    }
    close(pair[1]);
    if (pid < 0) {
        close(pair[0]);
        log_line(std::string("Could not start the ACME client: ") + std::strerror(errno));
        return false;
    }
    client_ = pid;
    channel_ = pair[0];
    cm_log("ACME", "Started the ACME client %s (process %d) as %s", path.c_str(), static_cast<int>(pid),
           who.name.c_str());
    reply({"CONFIG"}, config_text());
    return true;
}

void keeper::client_ended() {
    close(channel_);
    channel_ = -1;
    int status = 0;
    if (client_ > 0) (void)waitpid(client_, &status, 0);
    client_ = -1;
    log_line("The ACME client ended; starting it again in " +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kClientRestart).count()) + " s");
    restart_at_ = Clock::now() + kClientRestart;
}

void keeper::answer(const wire::message& m) {
    const std::vector<std::string>& w = m.words;
    std::string why;
    if (m.is("LOG")) {
        log_line(m.body.substr(0, m.body.find('\n')));
        return;
    }
    if (m.is("GET") && w.size() >= 2) {
        std::string path;
        if (w[1] == "account" && w.size() == 2) {
            path = storage::account_key_path(settings.storage, settings.directory, settings.email);
        } else if (w[1] == "cert" && w.size() == 3 && known_name(w[2])) {
            path = storage::certificate_path(settings.storage, settings.directory, w[2]);
        } else {
            return reply({"NO"}, "unknown file");
        }
        const std::optional<std::string> content = storage::read_small_file(path);
        return content ? reply({"OK"}, *content) : reply({"NONE"});
    }
    if (m.is("PUT") && w.size() >= 2) {
        std::string path;
        if (w[1] == "account" && w.size() == 2) {
            path = storage::account_key_path(settings.storage, settings.directory, settings.email);
        } else if ((w[1] == "cert" || w[1] == "key") && w.size() == 3 && known_name(w[2])) {
            path = w[1] == "cert" ? storage::certificate_path(settings.storage, settings.directory, w[2])
                                  : storage::key_path(settings.storage, settings.directory, w[2]);
        } else {
            return reply({"NO"}, "unknown file");
        }
        if (!storage::make_private_directory(folder_, why) || !storage::write_atomically(path, m.body, why)) {
            log_line(why);
            return reply({"NO"}, why);
        }
        return reply({"OK"});
    }
    if (m.is("TOKEN") && w.size() == 4 && known_name(w[1])) {
        return put_token(w[1], w[2], w[3]) ? reply({"OK"}) : reply({"NO"}, "the table of challenges is full");
    }
    if (m.is("UNTOKEN") && w.size() == 3 && known_name(w[1])) {
        drop_token(w[1], w[2]);
        return reply({"OK"});
    }
    if (m.is("INSTALL") && w.size() == 1) {
        reload_at_ = std::max(Clock::now(), reloaded_at_ + kReloadGap);
        return reply({"OK"});
    }
    reply({"NO"}, "unknown request");
}

int keeper::timeout_ms(Clock::time_point now) const {
    Clock::time_point next = reload_at_;
    if (channel_ < 0) next = std::min(next, restart_at_);
    if (next == Clock::time_point::max()) return -1;
    if (next <= now) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
    return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

// Told to end (the server ends, or a reload changed what is asked for): a
// reload still owed is asked for first, since the certificates it was for
// may have been stored after the new configuration was read.
void keeper::end() {
    if (reload_at_ != Clock::time_point::max() && getppid() == server_) kill(server_, SIGHUP);
    _exit(0);
}

void keeper::run() {
    std::string why;
    folder_ = storage::folder_path(settings.storage, settings.directory);
    if (!storage::make_private_directory(settings.storage, why) || !storage::make_private_directory(folder_, why)) {
        log_line(why + "; no certificate can be stored, so none is asked for");
        _exit(1);
    }
    if (!settings.ca_file.empty()) {
        const std::optional<std::string> pem = storage::read_small_file(settings.ca_file);
        if (pem) ca_pem_ = *pem;
        else log_line("Could not read ACMECACertificate " + settings.ca_file);
    }
    // From here on the storage is the keeper's own (root's, 0700): it needs
    // no capability to use it, only those that start the client as its
    // user with every set empty.
    if (geteuid() == 0) {
        if (const char* failed = dv::keep_only_capabilities({CAP_SETUID, CAP_SETGID, CAP_SETPCAP})) {
            log_line(std::string("Warning: the keeper keeps all of root's capabilities: ") + failed);
        }
    }
    clear_tokens();
    for (;;) {
        if (told_to_end) end();
        if (told_to_reopen) {
            told_to_reopen = 0;
            dv_reopen_logfile();
        }
        Clock::time_point now = Clock::now();
        if (channel_ < 0 && now >= restart_at_ && !start_client()) restart_at_ = now + kClientRestart;
        pollfd p{channel_, POLLIN, 0};
        const int wait_ms = timeout_ms(now);
        timespec wait{wait_ms / 1000, (wait_ms % 1000) * 1000000L};
        const int ready = ppoll(&p, channel_ >= 0 ? 1 : 0, wait_ms < 0 ? nullptr : &wait, &waiting_mask);
        if (ready < 0 && errno != EINTR) _exit(1);
        if (ready < 0) continue;
        now = Clock::now();
        if (reload_at_ <= now) {
            reload_at_ = Clock::time_point::max();
            reloaded_at_ = now;
            if (getppid() != server_ || kill(server_, SIGHUP) != 0) _exit(0);
        }
        if (ready <= 0 || channel_ < 0) continue;
        bool closed = false;
        const std::optional<wire::message> m = wire::recv_message(channel_, closed);
        if (closed || (p.revents & (POLLHUP | POLLERR)) != 0) {
            if (m) answer(*m);
            client_ended();
        } else if (m) {
            answer(*m);
        } else {
            reply({"NO"}, "broken message");
        }
    }
}

}  // namespace

pid_t start_keeper(const std::function<void()>& in_child) {
    if (!enabled()) return -1;
    const pid_t server = getpid();
    cm_flush_log();
    const pid_t pid = fork();
    if (pid < 0) {
        log_line(std::string("Could not start the keeper of the certificates: ") + std::strerror(errno));
        return -1;
    }
    if (pid > 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != server) _exit(0);
    if (in_child) in_child();
    dv_signals::restore_mask();
    std::signal(SIGCHLD, SIG_DFL);
    // The first process tells its children to close kept connections at a
    // reload; that is not the keeper's business.
    std::signal(dv::kCloseSignal, SIG_IGN);
    take_signals();
    prctl(PR_SET_NAME, "dorv-keeper", 0, 0, 0);
    for (int i = 0; i < sockcount; ++i) close(sockets[i]);
    keeper(server).run();
}

std::chrono::seconds keeper_restart_delay() { return std::chrono::seconds(settings.retry_seconds); }

}  // namespace dv_acme
