// The first process's reload: a new server started with the listening
// sockets (handover.h), its answer, and a new one started again when the
// generation serving ends.
#include "process_reload.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "cm_log.h"
#include "handover.h"

namespace dv_process::loop {

// Spawns a new server, gives its channel to the core and turns its answer, or its end without one,
// into the next state. start records the candidate; read_answer and candidate_ended both clear it,
// so whichever comes first settles it. After a ready answer took_over must follow, since it relies
// on the pid kept in answered_.
void Reloader::start(bool restart) {
    retry_candidate_at_ = Clock::time_point::max();
    int channel = -1;
    const pid_t pid = dv_handover::spawn(channel);
    if (pid < 0) {
        cm_log("Server", "Reload failed: could not start the server anew: %s", std::strerror(errno));
        if (restart) retry_candidate_at_ = Clock::now() + kRestartDelay;
        return;
    }
    // Until the core has taken the process, candidate_ stays unset, so under_way does not report a
    // server nobody watches.
    if (!core_.add_kid(pid, Role::candidate, -1)) {
        close(channel);
        if (restart) retry_candidate_at_ = Clock::now() + kRestartDelay;
        return;
    }
    candidate_ = pid;
    candidate_restarts_ = restart;
    channel_ = channel;
    core_.hold(Kind::channel, channel_);
}

Reloader::Answer Reloader::read_answer() {
    std::string why;
    const dv_handover::Answer answer = dv_handover::read_answer(channel_, why);
    if (answer == dv_handover::Answer::pending) return Answer::pending;
    core_.let_go(channel_);
    channel_ = -1;
    // Clearing candidate_ here makes a later candidate_ended for this pid return at its first
    // check, while answered_ keeps the pid for took_over.
    answered_ = std::exchange(candidate_, -1);
    if (answer == dv_handover::Answer::failed) {
        if (candidate_restarts_) {
            cm_log("Server", "Could not start the listening processes again: %s; trying again", why.c_str());
            retry_candidate_at_ = Clock::now() + kRestartDelay;
        } else {
            cm_log("Server", "Reload failed: %s; still serving the running configuration", why.c_str());
        }
        return Answer::failed;
    }
    return Answer::ready;
}

void Reloader::took_over() {
    if (Kid* kid = core_.find_kid(answered_)) kid->role = Role::generation;
    none_serving_ = false;
    cm_log("Server", candidate_restarts_ ? "Listening processes started again" : "Reloaded the configuration");
}

void Reloader::generation_ended() {
    cm_log("Server", "The listening processes of the running configuration ended unexpectedly; starting them again");
    none_serving_ = true;
    // With a reload already under way, its candidate fills the gap and no second server is
    // started.
    if (candidate_ < 0) start(true);
}

void Reloader::candidate_ended(pid_t pid, Clock::time_point now) {
    if (candidate_ != pid) return;
    cm_log("Server", "Reload failed: the new server ended without an answer; still serving the running configuration");
    core_.let_go(channel_);
    channel_ = -1;
    candidate_ = -1;
    // Without a serving generation a retry is planned; retry_due acts on it once the time has
    // come.
    if (none_serving_) retry_candidate_at_ = now + kRestartDelay;
}

}  // namespace dv_process::loop
