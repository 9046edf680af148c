#pragma once
// Whether anybody can see the screen: the screen saver running (the screen
// blanked or showing the saver) and the session locked.

#include "platform/result.hpp"

#include <functional>
#include <optional>

namespace brimvale::platform {

struct ScreenState {
    bool saver_on = false;       // the screen saver runs or the screen is blanked
    std::optional<bool> locked;  // the session is locked; nothing when the system cannot tell
    // Nobody can see what the screen shows. A lock the system cannot tell
    // about counts as no lock.
    bool unseen() const { return saver_on || locked.value_or(false); }
    bool operator==(const ScreenState&) const = default;
};

class ScreenWatch {
public:
    virtual ~ScreenWatch() = default;

    // Starts watching: `changed` runs on the watcher's own thread, once with
    // the state at the start and again after each change. A watch already
    // running is stopped first. Fails only when neither the screen saver nor
    // the session's lock can be watched.
    virtual Result<void> start(std::function<void(const ScreenState&)> changed) = 0;

    // Stops watching and waits for the watcher's thread to end; `changed`
    // does not run after it returns. Does nothing when nothing is watched.
    virtual void stop() = 0;
};

}  // namespace brimvale::platform
