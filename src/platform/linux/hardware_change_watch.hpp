#pragma once
// Hardware change notices on Linux: the X server's RandR screen-change
// notifications (a connection of its own, read on its own thread) and udev's
// USB device events (a netlink monitor, read on another thread). Either part
// that cannot start (no display, no udev) is left out.

#include "platform/display_events.hpp"

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace brimvale::platform::linux {

class HardwareChangeWatch : public DisplayEvents {
public:
    HardwareChangeWatch() = default;
    ~HardwareChangeWatch() override;
    HardwareChangeWatch(const HardwareChangeWatch&) = delete;
    HardwareChangeWatch& operator=(const HardwareChangeWatch&) = delete;

    Result<void> start(DisplayEventHandlers handlers) override;
    void stop() override;

private:
    std::mutex lock_;
    // Writing to it wakes both watcher threads so that they end.
    int stop_pipe_[2] = {-1, -1};
    std::vector<std::thread> threads_;
};

}  // namespace brimvale::platform::linux
