/*
 * Turns display and device change notices from the platform into an interface event and a
 * background warmup check. Each notice takes a copy of the installed operations, stops if there
 * are none or the program is shutting down, passes a debounce of its own kind, then emits and
 * dispatches. Starting installs the operations before the event source, and cleanup clears them
 * before stopping it.
 */
#include "desktop/display_monitor.hpp"

#include "app/app_handle.hpp"
#include "runtime/async_runtime.hpp"
#include "engine/residency/warmup.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"
#include "settings/settings_cache.hpp"

#include <chrono>
#include <mutex>

namespace brimvale::desktop {
namespace {

constexpr auto kLog = "brimvale_lib::display_monitor";

}  // namespace

// With a threshold of 2000 and a last accepted event at 10000, one at 11500 is skipped and one at
// 12000 passes and becomes the new last. Skipped events do not move that time, so a steady stream
// still gets through once per threshold.
bool should_skip(EventLimiter& limiter, std::uint64_t threshold_ms, std::string_view label, std::uint64_t now_ms) {
    auto& last_value = limiter.last();
    std::uint64_t last = last_value.load();
    for (;;) {
        // A clock that was set back gives 0 here instead of wrapping round to a huge unsigned
        // value.
        const std::uint64_t elapsed = now_ms >= last ? now_ms - last : 0;
        // A last value of 0 means that no event has been accepted yet, so the first one passes.
        if (last != 0 && elapsed < threshold_ms) {
            log::debug(kLog, "[DisplayMonitor] {} event debounced ({} ms since last event, threshold: {}ms)", label,
                       elapsed, threshold_ms);
            return true;
        }
        // On failure the exchange reloads `last` and the test runs again. Of two simultaneous
        // events one stores its time, and the other then finds the interval too short.
        if (last_value.compare_exchange_weak(last, now_ms)) return false;
    }
}

std::uint64_t now_unix_millis() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The backend, devices and device memory are captured by reference, also by tasks already queued,
// so they must outlive both the monitor's use of these operations and those tasks. The debounce
// setting is read at each event, so a change applies without a restart.
DisplayMonitorOps default_display_monitor_ops(engine::residency::ModelBackend& backend, platform::AudioDevices& devices,
                                              engine::audio::InputDeviceMemory& device_memory,
                                              const std::function<bool()>& shutting_down) {
    DisplayMonitorOps ops;
    ops.now_millis = now_unix_millis;
    ops.debounce_ms = [] { return settings_cache::get_u64(kDisplayDebounceSetting, kDefaultDisplayDebounceMs); };
    ops.shutting_down = shutting_down;
    ops.emit = [](const std::string& event, const nlohmann::json& payload) { app::emit_event(event, payload); };
    ops.dispatch_display_change = [&backend, &devices, &device_memory, shutting_down](const std::string& reason) {
        // The warmup check may take long, so it runs as a blocking task and the notice handler
        // returns at once.
        runtime::spawn_blocking([&backend, &devices, &device_memory, shutting_down, reason] {
            const auto result = engine::residency::handle_display_change(backend, devices, device_memory, shutting_down);
            log::info(kLog, "[DisplayMonitor] {} warmup completed: {}", reason, result.dump());
        });
    };
    return ops;
}

// Copies the operations under the lock and releases it before calling any of them, so a slow
// callback cannot hold up start or cleanup. An unset shutting_down counts as still running.
std::optional<DisplayMonitorOps> DisplayMonitor::usable_ops() {
    std::optional<DisplayMonitorOps> ops;
    {
        std::lock_guard hold(ops_lock_);
        ops = ops_;
    }
    if (!ops || (ops->shutting_down && ops->shutting_down())) return std::nullopt;
    return ops;
}

void DisplayMonitor::on_display_config_changed() {
    const auto ops = usable_ops();
    if (!ops) return;
    if (should_skip(display_limiter_, ops->debounce_ms(), "Display", ops->now_millis())) return;
    log::info(kLog, "[DisplayMonitor] Display configuration changed, triggering warmup check");
    ops->emit("display-config-changed", {{"detected", true}});
    ops->dispatch_display_change("Display change");
}

void DisplayMonitor::on_device_changed(std::string_view event) {
    const auto ops = usable_ops();
    if (!ops) return;
    // Devices have their own limiter, so a display change just before does not suppress this
    // event.
    if (should_skip(device_limiter_, ops->debounce_ms(), "Device", ops->now_millis())) return;
    log::info(kLog, "[DisplayMonitor] USB device {} detected, triggering warmup check", event);
    ops->emit("device-changed", {{"event", std::string(event)}});
    ops->dispatch_display_change("Device change");
}

void DisplayMonitor::start_display_monitor(DisplayMonitorOps ops) {
    {
        // Must come before the event source starts, or an early notice would find no operations
        // and be dropped.
        std::lock_guard hold(ops_lock_);
        ops_ = std::move(ops);
    }
    platform::DisplayEventHandlers handlers;
    // The handlers keep a plain pointer to this monitor, so it must live until the event source
    // has stopped.
    handlers.display_changed = [this] { on_display_config_changed(); };
    handlers.device_changed = [this](bool connected) { on_device_changed(connected ? "connected" : "disconnected"); };
    if (auto started = platform::current_platform().display_events->start(std::move(handlers)); !started) {
        log::warn(kLog, "[DisplayMonitor] Hardware change notices unavailable: {}", started.error());
    } else {
        log::info(kLog, "[DisplayMonitor] Watching display and device changes");
    }
}

void DisplayMonitor::cleanup_display_monitor() {
    {
        // Only tries the lock, so that termination never waits for it; if it is busy, the
        // operations stay installed and the source is stopped all the same.
        std::unique_lock hold(ops_lock_, std::try_to_lock);
        if (!hold.owns_lock()) {
            log::warn(kLog, "[DisplayMonitor] APP_HANDLE busy at cleanup — skipping (terminating)");
        } else {
            ops_.reset();
        }
    }
    platform::current_platform().display_events->stop();
    log::info(kLog, "[DisplayMonitor] Cleanup completed");
}

}  // namespace brimvale::desktop
