/*
 * Holds one set of handlers between start and stop and calls them on the announcing thread. A
 * second start replaces the first set.
 */
#include "platform/sim/sim_display_events.hpp"

namespace brimvale::platform::sim {

Result<void> SimDisplayEvents::start(DisplayEventHandlers handlers) {
    std::lock_guard guard(lock_);
    handlers_ = std::move(handlers);
    watching_ = true;
    return {};
}

void SimDisplayEvents::stop() {
    std::lock_guard guard(lock_);
    handlers_ = {};
    watching_ = false;
}

bool SimDisplayEvents::display_changed() {
    std::function<void()> handler;
    {
        std::lock_guard guard(lock_);
        if (!watching_) return false;
        // Copied under the lock but run after its release, so the handler may itself call stop()
        // or start() without deadlocking.
        handler = handlers_.display_changed;
    }
    if (handler) handler();
    return true;
}

bool SimDisplayEvents::device_changed(bool connected) {
    std::function<void(bool)> handler;
    {
        std::lock_guard guard(lock_);
        if (!watching_) return false;
        handler = handlers_.device_changed;
    }
    // An unset handler is skipped, yet the answer stays true.
    if (handler) handler(connected);
    return true;
}

bool SimDisplayEvents::watching() const {
    std::lock_guard guard(lock_);
    return watching_;
}

}  // namespace brimvale::platform::sim
