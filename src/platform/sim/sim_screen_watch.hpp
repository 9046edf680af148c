#pragma once
// A simulated screen saver and session lock: a test sets the state, and the
// watching handler runs at once on the setting thread (and on the starting
// thread with the state at the start).

#include "platform/screen_watch.hpp"

#include <mutex>
#include <utility>

namespace brimvale::platform::sim {

class SimScreenWatch : public ScreenWatch {
public:
    Result<void> start(std::function<void(const ScreenState&)> changed) override {
        std::lock_guard hold(lock_);
        changed_ = std::move(changed);
        if (changed_) changed_(state_);
        return {};
    }

    void stop() override {
        std::lock_guard hold(lock_);
        changed_ = nullptr;
    }

    // Sets the state; a watching handler hears of it when it differs.
    void set_state(const ScreenState& state) {
        std::lock_guard hold(lock_);
        if (state == state_) return;
        state_ = state;
        if (changed_) changed_(state_);
    }

    bool watching() const {
        std::lock_guard hold(lock_);
        return static_cast<bool>(changed_);
    }

private:
    mutable std::mutex lock_;
    ScreenState state_;
    std::function<void(const ScreenState&)> changed_;
};

}  // namespace brimvale::platform::sim
