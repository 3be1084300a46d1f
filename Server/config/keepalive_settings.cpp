// The persistent connections' settings and their defaults.
#include "keepalive_settings.h"

namespace dv_keepalive {

Settings settings;

// Written only when it differs: every page the listening process has
// written is paid again at every fork.
void reset() {
    if (settings != Settings{}) settings = Settings{};
}

}  // namespace dv_keepalive
