#pragma once
// Whether anybody can see the screen, on Linux: the X server's screen-saver
// extension (its notices of the saver starting and stopping, the blanking
// included, on a connection of its own) and logind's LockedHint of this
// program's session on the system bus. Both are read on one thread of the
// watch's own, which runs a GLib main loop over the X connection and the
// bus. Without the extension the saver counts as off; without the system
// bus, logind or a session of ours the lock is unknown (not locked).

#include "platform/screen_watch.hpp"

#include <memory>
#include <mutex>
#include <thread>

namespace brimvale::platform::linux {

class ScreenSaverWatch : public ScreenWatch {
public:
    ScreenSaverWatch() = default;
    ~ScreenSaverWatch() override;
    ScreenSaverWatch(const ScreenSaverWatch&) = delete;
    ScreenSaverWatch& operator=(const ScreenSaverWatch&) = delete;

    Result<void> start(std::function<void(const ScreenState&)> changed) override;
    void stop() override;

    struct Loop;

private:
    std::mutex lock_;
    std::shared_ptr<Loop> loop_;
    std::thread thread_;
};

}  // namespace brimvale::platform::linux
