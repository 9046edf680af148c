#pragma once
// Notices of hardware changes: the display configuration (monitors added,
// removed, resized or rotated) and devices plugged in or pulled out.

#include "platform/result.hpp"

#include <functional>

namespace brimvale::platform {

struct DisplayEventHandlers {
    // The display configuration changed.
    std::function<void()> display_changed;
    // A device arrived (true) or was removed (false).
    std::function<void(bool connected)> device_changed;
};

class DisplayEvents {
public:
    virtual ~DisplayEvents() = default;

    // Starts watching; the handlers run on the watcher's own threads, never
    // on the caller's. A watch already running is stopped first. Fails only
    // when neither kind of change can be watched; a kind that cannot be
    // watched alone is left out.
    virtual Result<void> start(DisplayEventHandlers handlers) = 0;

    // Stops watching and waits for the watcher threads to end; no handler
    // runs after it returns. Does nothing when nothing is watched.
    virtual void stop() = 0;
};

}  // namespace brimvale::platform
