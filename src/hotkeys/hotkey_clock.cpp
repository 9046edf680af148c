/*
 * Gives the hotkey threads real time: steady time for durations, which changes to the system clock
 * do not disturb, and system time for timestamps.
 */
#include "hotkeys/hotkey_clock.hpp"

#include <thread>

namespace brimvale::hotkeys {
namespace {

class SystemHotkeyClock final : public HotkeyClock {
public:
    TimePoint now() override { return std::chrono::steady_clock::now(); }
    std::uint64_t unix_time_ms() override {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        // A negative count would wrap to a huge unsigned value.
        return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
    }
    void sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

HotkeyClock& system_hotkey_clock() {
    // Lives until the program ends, so callers may keep its address.
    static SystemHotkeyClock clock;
    return clock;
}

}  // namespace brimvale::hotkeys
