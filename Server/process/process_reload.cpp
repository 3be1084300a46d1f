// The first process's reload: a new server started with the listening
// sockets (handover.h), and, once it serves, the retirement of the running
// generation.
#include "process_loop.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <utility>

#include "cm_log.h"
#include "handover.h"

namespace dv_process::loop {

// ---- Reload

void Loop::start_candidate(bool restart) {
    retry_candidate_at_ = Clock::time_point::max();
    int channel = -1;
    const pid_t pid = dv_handover::spawn(channel);
    if (pid < 0) {
        cm_log("Server", "Reload failed: could not start the server anew: %s", std::strerror(errno));
        if (restart) retry_candidate_at_ = Clock::now() + kRestartDelay;
        return;
    }
    if (!add_kid(pid, Role::candidate, -1)) {
        close(channel);
        if (restart) retry_candidate_at_ = Clock::now() + kRestartDelay;
        return;
    }
    candidate_ = pid;
    candidate_restarts_ = restart;
    channel_ = channel;
    waiter_.add(Kind::channel, channel_, 0);
}

// The processes that serve the running configuration stop accepting and
// end; what they are serving goes on to its end.
void Loop::retire_serving_generation() {
    if (listening_) drain();
    listen_on_sockets(false);
    listeners_wanted_ = 0;
    restart_due_.fill(false);
    for (Kid& kid : kids_) {
        if (kid.role == Role::listener || kid.role == Role::generation) {
            kill(kid.pid, SIGQUIT);
            kid.role = Role::old_generation;
        }
    }
}

void Loop::on_channel() {
    std::string why;
    const dv_handover::Answer answer = dv_handover::read_answer(channel_, why);
    if (answer == dv_handover::Answer::pending) return;
    waiter_.remove(channel_);
    close(channel_);
    channel_ = -1;
    const pid_t pid = std::exchange(candidate_, -1);
    if (answer == dv_handover::Answer::failed) {
        if (candidate_restarts_) {
            cm_log("Server", "Could not start the listening processes again: %s; trying again", why.c_str());
            retry_candidate_at_ = Clock::now() + kRestartDelay;
        } else {
            cm_log("Server", "Reload failed: %s; still serving the running configuration", why.c_str());
        }
        return;
    }
    retire_serving_generation();
    dv_handover::take_new_sockets();
    if (Kid* kid = find_kid(pid)) kid->role = Role::generation;
    none_serving_ = false;
    cm_log("Server", candidate_restarts_ ? "Listening processes started again" : "Reloaded the configuration");
}

}  // namespace dv_process::loop
