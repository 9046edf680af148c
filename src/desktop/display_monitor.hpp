#pragma once
// Hardware change detection: the platform's display-configuration and device
// notices, debounced, trigger the engine's display-change handling (a warm-up
// check of the model and the microphone) and tell the interface with
// `display-config-changed` {detected: true} and `device-changed` {event}.
// The two kinds have separate limiters; each passes the first event after a
// quiet period of `display_change_debounce_ms` (default 1000, read at every
// event) and drops the rest of a burst. The limiters keep wall-clock time, so
// a clock set back holds events until it passes the last accepted time again.
//
// The bar's transparency needs no repair here: its window has an RGBA visual
// and no system backdrop or non-client painting to suppress.
// Log target `brimvale_lib::display_monitor`.

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brimvale::engine::residency {
class ModelBackend;
}  // namespace brimvale::engine::residency
namespace brimvale::engine::audio {
class InputDeviceMemory;
}  // namespace brimvale::engine::audio
namespace brimvale::platform {
class AudioDevices;
}  // namespace brimvale::platform

namespace brimvale::desktop {

inline constexpr std::uint64_t kDefaultDisplayDebounceMs = 1000;
inline constexpr auto kDisplayDebounceSetting = "display_change_debounce_ms";

// The wall-clock time (ms since the Unix epoch) of the last accepted event, 0 for none.
class EventLimiter {
public:
    std::atomic<std::uint64_t>& last() { return last_; }

private:
    std::atomic<std::uint64_t> last_{0};
};

// True to drop the event: one was accepted less than `threshold_ms` before
// `now_ms` (a clock before the last accepted time counts as 0 ms elapsed).
// Logs the debounce line at DEBUG with `label`. Otherwise records `now_ms`.
bool should_skip(EventLimiter& limiter, std::uint64_t threshold_ms, std::string_view label, std::uint64_t now_ms);

// Milliseconds since the Unix epoch; 0 before it.
std::uint64_t now_unix_millis();

// What the monitor reaches; the defaults reach the settings, the engine, the
// shell and the runtime.
struct DisplayMonitorOps {
    std::function<std::uint64_t()> now_millis;
    std::function<std::uint64_t()> debounce_ms;
    std::function<bool()> shutting_down;
    std::function<void(const std::string& event, const nlohmann::json& payload)> emit;
    // Runs the engine's display-change handling in the background and logs
    // its outcome with `reason`.
    std::function<void(const std::string& reason)> dispatch_display_change;
};
// The display-change warm-up works on `backend` and opens the microphone of
// `devices` looked up through `device_memory`; all three outlive the
// monitor. The monitor and the warm-up ask `shutting_down` whether the
// program is ending.
DisplayMonitorOps default_display_monitor_ops(engine::residency::ModelBackend& backend, platform::AudioDevices& devices,
                                              engine::audio::InputDeviceMemory& device_memory,
                                              const std::function<bool()>& shutting_down);

// The monitor: the ops it was started with, under their lock, and its two
// limiters. The Program builds one, never destroyed (the platform's watcher threads
// may still deliver a notice at exit), the set-up starts it and the shutdown
// cleans it up; a test builds its own, and two monitors share nothing.
class DisplayMonitor {
public:
    DisplayMonitor() = default;
    DisplayMonitor(const DisplayMonitor&) = delete;
    DisplayMonitor& operator=(const DisplayMonitor&) = delete;

    // The handlers the start registers. Each does nothing while this monitor
    // is not started or after the shutdown has begun.
    void on_display_config_changed();
    void on_device_changed(std::string_view event);  // "connected" or "disconnected"

    // Keeps `ops` for the handlers and starts the platform's notices with
    // this monitor's handlers; logs a warning and goes on without them when
    // they cannot be watched. The platform's watcher calls this monitor
    // until the clean-up, so the monitor must outlive that.
    void start_display_monitor(DisplayMonitorOps ops);

    // Drops the ops without waiting for a handler that holds them (logging
    // that it skipped them when one does), stops the platform's watcher
    // threads and logs the completion line.
    void cleanup_display_monitor();

private:
    // A copy of the ops; nothing when the monitor is stopped or shutting down.
    std::optional<DisplayMonitorOps> usable_ops();

    std::mutex ops_lock_;
    std::optional<DisplayMonitorOps> ops_;
    EventLimiter display_limiter_;
    EventLimiter device_limiter_;
};

}  // namespace brimvale::desktop
