// The listening processes' settings and their defaults.
#include "listen_settings.h"

#include <unistd.h>

#include <algorithm>

namespace dv_listen {

Settings settings;

// Written only when it differs (the fork-page rule, HACKING.md).
void reset() {
    if (settings != Settings{}) settings = Settings{};
}

int process_count() {
    if (settings.processes != kAutoProcesses) return std::clamp(settings.processes, 1, kMaxProcesses);
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    return static_cast<int>(std::clamp(cpus, 1L, static_cast<long>(kMaxProcesses)));
}

}  // namespace dv_listen
