// The reloading role, the server's first process's alone: a new server
// started with the listening sockets (handover.h), its answer read from a
// channel, and a new one started when the generation serving ends. What
// the answer changes in the other roles (the serving generation retires)
// is process.cpp's.
#ifndef DV_PROCESS_RELOAD_H
#define DV_PROCESS_RELOAD_H

#include <sys/types.h>

#include <algorithm>

#include "process_core.h"

namespace dv_process::loop {

class Reloader {
public:
    explicit Reloader(Core& core) : core_(core) {}
    Reloader(const Reloader&) = delete;
    Reloader& operator=(const Reloader&) = delete;

    // A new server is started and not yet ready.
    bool under_way() const { return candidate_ >= 0; }
    // Starts a new server; restart when it replaces a generation that
    // ended.
    void start(bool restart);
    bool is_channel(int fd) const { return fd == channel_; }
    bool channel_open() const { return channel_ >= 0; }
    enum class Answer { pending, failed, ready };
    // Reads the new server's answer; on ready, the caller retires the
    // serving generation, then calls took_over.
    Answer read_answer();
    // The new server ready: its process is the generation serving now.
    void took_over();
    // The generation serving ended without a reload: one is started again.
    void generation_ended();
    // The new server ended (its answer read first, when it left one).
    void candidate_ended(pid_t pid, Clock::time_point now);
    // Starts again a new server that could not be started, when it is due.
    // (This and timeout run at every turn of the loop: inline.)
    void retry_due(Clock::time_point now) {
        if (none_serving_ && candidate_ < 0 && retry_candidate_at_ <= now) start(true);
    }
    // The wait until that retry, at most ms.
    int timeout(Clock::time_point now, int ms) const {
        if (retry_candidate_at_ == Clock::time_point::max()) return ms;
        return std::min(ms, milliseconds_until(retry_candidate_at_, now));
    }

private:
    Core& core_;
    int channel_ = -1;
    pid_t candidate_ = -1;
    pid_t answered_ = -1;              // the new server whose ready answer was read
    bool candidate_restarts_ = false;  // it replaces a generation that ended
    bool none_serving_ = false;        // that generation ended; one is being started
    Clock::time_point retry_candidate_at_ = Clock::time_point::max();
};

}  // namespace dv_process::loop

#endif
