#pragma once
// Time as the hotkey threads see it: a monotonic clock for poll intervals and
// durations, the wall clock in milliseconds for rate-limited warnings and the
// stuck-key guard, and the sleep between polls. Tests inject a fake whose
// sleep advances its own time, so the 5 ms polls, the 200 ms debounce and the
// 2 s tolerances run without waiting.

#include <chrono>
#include <cstdint>

namespace brimvale::hotkeys {

class HotkeyClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~HotkeyClock() = default;
    virtual TimePoint now() = 0;
    // Milliseconds since 1970-01-01 UTC; 0 for a time before it.
    virtual std::uint64_t unix_time_ms() = 0;
    virtual void sleep(std::chrono::milliseconds duration) = 0;
};

// The real clocks and std::this_thread::sleep_for. Shared, stateless.
HotkeyClock& system_hotkey_clock();

}  // namespace brimvale::hotkeys
