// The supervising role: with ListenProcesses above 1, that many listening
// processes forked from this one and watched through pidfds, another
// started in the place of one that ends. A forked listening process leaves
// this role behind: it returns from start or start_due as true, and its
// loop goes on as a listener (process.cpp).
#ifndef DV_PROCESS_SUPERVISOR_H
#define DV_PROCESS_SUPERVISOR_H

#include <array>

#include "listen_settings.h"
#include "process_core.h"

namespace dv_process::loop {

class Supervisor {
public:
    Supervisor(Core& core, int count) : core_(core), wanted_(count) {}
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    // Forks the listening processes; true in a new one.
    bool start();
    // Forks those whose restart is due; true in a new one.
    bool start_due(Clock::time_point now);
    // A listening process it watched has ended: another is started in its
    // place, at once or after kRestartDelay when it ended soon after its
    // start.
    void listener_ended(const Kid& ended, Clock::time_point now);
    // Its listening processes are another configuration's now: none is
    // started again.
    void retire();
    // The wait until the next restart, at most ms.
    int timeout(Clock::time_point now, int ms) const;

private:
    bool fork_listener(int slot);  // true in the new listening process

    Core& core_;
    int wanted_;
    std::array<Clock::time_point, dv_listen::kMaxProcesses> restart_at_{};
    std::array<bool, dv_listen::kMaxProcesses> restart_due_{};
};

}  // namespace dv_process::loop

#endif
