#pragma once
// Simulated hardware changes: a test (or the test bridge) announces a display
// change or a device plugged in or out, and the handlers run at once on the
// announcing thread.

#include "platform/display_events.hpp"

#include <mutex>

namespace brimvale::platform::sim {

class SimDisplayEvents : public DisplayEvents {
public:
    Result<void> start(DisplayEventHandlers handlers) override;
    void stop() override;

    // Each answers false when nothing is watched (the change goes unnoticed).
    bool display_changed();
    bool device_changed(bool connected);
    bool watching() const;

private:
    mutable std::mutex lock_;
    bool watching_ = false;
    DisplayEventHandlers handlers_;
};

}  // namespace brimvale::platform::sim
