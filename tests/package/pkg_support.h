// Helpers of the packaging tests: finding tools on the machine and running
// long-lived programs other than the server under test (an installed dorv,
// HAProxy, Chromium) with bounded waits. Everything started is killed with
// its whole process group when its owner goes.
#ifndef DORV_PKG_SUPPORT_H
#define DORV_PKG_SUPPORT_H

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dorv_harness.h"

namespace dorv::pkg {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The full path of the program `name` on PATH (and the sbin directories,
// which a non-login root shell may lack), or nullopt.
inline std::optional<std::string> find_program(const std::string& name) {
    std::string dirs = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    if (const char* path = std::getenv("PATH")) dirs = std::string(path) + ":" + dirs;
    std::istringstream in(dirs);
    for (std::string dir; std::getline(in, dir, ':');) {
        if (dir.empty()) continue;
        std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// Polls `ready` every few milliseconds until it holds or `timeout` passes.
inline bool wait_until(const std::function<bool()>& ready, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!ready()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds{20});
    }
    return true;
}

// Whether something accepts connections on 127.0.0.1:port.
inline bool port_accepts(int port) { return static_cast<bool>(e2e::connect_loopback(port)); }

// A program running in the background in a process group of its own, its
// standard output and error going to `log_path`. The destructor kills the
// group and reaps the program.
class Background {
public:
    Background() = default;
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    ~Background() { stop(); }

    // Starts `exe` with `argv` (argv[0] included). `extra_fds` are
    // descriptors to hand on as 3, 4, ... in the child.
    bool start(const std::string& exe, const std::vector<std::string>& argv, const std::string& log_path,
               const std::vector<int>& extra_fds = {}) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (log < 0) return false;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            int devnull = ::open("/dev/null", O_RDONLY);
            ::dup2(devnull, 0);
            ::dup2(log, 1);
            ::dup2(log, 2);
            // Move the extra descriptors out of the way first, then into place.
            std::vector<int> moved;
            for (int fd : extra_fds) moved.push_back(::fcntl(fd, F_DUPFD_CLOEXEC, 100));
            for (size_t i = 0; i < moved.size(); ++i) ::dup2(moved[i], static_cast<int>(3 + i));
            ::execv(exe.c_str(), args.data());
            ::_exit(127);
        }
        ::close(log);
        if (pid_ < 0) return false;
        ::setpgid(pid_, pid_);
        return true;
    }

    // Whether the program is still running (reaps it when it has ended).
    bool alive() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }

    void stop() {
        if (pid_ <= 0) {
            // Reaped by wait_exit: only helpers that outlived it are left.
            if (group_ > 0) ::kill(-group_, SIGKILL);
            group_ = -1;
            return;
        }
        ::kill(-pid_, SIGTERM);
        int status = 0;
        bool ended = wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, milliseconds{2000});
        if (!ended) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        // Helpers of the program that outlived it.
        ::kill(-pid_, SIGKILL);
        pid_ = -1;
    }

    // Waits (at most `timeout`) for the program to end by itself and reaps
    // it: its wait status, or nullopt while it still runs.
    std::optional<int> wait_exit(milliseconds timeout) {
        if (pid_ <= 0) return std::nullopt;
        int status = 0;
        if (!wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout)) return std::nullopt;
        group_ = pid_;
        pid_ = -1;
        return status;
    }

    // Whether any process of the program's group is left (after wait_exit:
    // helpers that outlived it).
    bool group_alive() const {
        const pid_t group = pid_ > 0 ? pid_ : group_;
        return group > 0 && ::kill(-group, 0) == 0;
    }

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    pid_t group_ = -1;  // the group of a program reaped by wait_exit
};

// Replaces the first `from` in `text` by `to`; false when it is not there.
inline bool replace_once(std::string& text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    if (at == std::string::npos) return false;
    text.replace(at, from.size(), to);
    return true;
}

// conf/dorv.conf as it ships, made to run from the source tree on the
// harness's free port; `edit` may then change it (switch examples on).
inline std::string bundled_config(const std::function<void(std::string&)>& edit = {}) {
    const std::string source = DORV_SOURCE_DIR;
    std::string conf = e2e::read_file(source + "/conf/dorv.conf").value_or("");
    EXPECT_TRUE(replace_once(conf, "\nServerRoot \".\"\n", "\nServerRoot \"" + source + "\"\n"));
    EXPECT_TRUE(replace_once(conf, "\nListen 8080 [::]:8080\n", "\nListen ${PORT} [::]:${PORT}\n"));
    // The access log goes to the test's own directory, not the checkout's.
    EXPECT_TRUE(replace_once(conf, "\nAccessLog logs/access.log combined\n", "\nAccessLog ${DIR}/access.log combined\n"));
    if (edit) edit(conf);
    return conf;
}

}  // namespace dorv::pkg

#endif
