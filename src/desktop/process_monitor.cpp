/*
 * Watches the process list for chosen programs and unloads the speech engine's active model when
 * one of them appears. start_process_monitor normalises the watched names and places a
 * ProcessMonitor in a single global slot; its thread scans at a fixed interval until the monitor
 * is destroyed. Each scan is compared with the previous one, so a program triggers an unload when
 * it appears, not for as long as it runs. An atomic flag publishes whether a watched program was
 * running at the last scan. Scanning, engine access, events and time come in through
 * ProcessMonitorOps, and ManualMonitorClock lets a caller step the loop by hand.
 */
#include "desktop/process_monitor.hpp"

#include "app/app_handle.hpp"
#include "engine/residency/model_residency.hpp"
#include "engine/residency/model_unload.hpp"
#include "text/unicode_text.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"

#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <thread>
#include <utility>

namespace brimvale::desktop {
namespace {

constexpr auto kLog = "brimvale_lib::process_monitor";

// Written by the loop thread and by stop_process_monitor, and read without monitor_lock, hence
// atomic.
std::atomic<bool> g_target_running{false};

class SteadyMonitorClock : public MonitorClock {
public:
    time_point now() override { return std::chrono::steady_clock::now(); }
    void wait_until(time_point deadline, std::stop_token stop) override {
        std::mutex m;
        std::unique_lock hold(m);
        std::condition_variable_any cv;
        // The predicate is always false, so a spurious wake-up does not end the wait; only the
        // deadline or a stop request does. Nothing notifies this local condition variable, as the
        // stop token wakes it by itself.
        cv.wait_until(hold, stop, deadline, [] { return false; });
    }
};

// {"a.exe", "b.exe"}: the watched set as it is logged.
std::string debug_form(const std::set<std::string>& names) {
    std::string out = "{";
    bool first = true;
    for (const auto& n : names) {
        if (!first) out += ", ";
        first = false;
        out += fmt::format("\"{}\"", n);
    }
    return out + "}";
}

// Construction starts the loop and destruction ends it. The thread captures `this`, so the object
// must stay at one address, which is why it is held by pointer.
class ProcessMonitor {
public:
    ProcessMonitor(std::set<std::string> watched, ProcessMonitorOps ops)
        : watched_(std::move(watched)), ops_(std::move(ops)),
          thread_([this](std::stop_token stop) { run(stop); }) {}
    // Stops the loop and waits for it.
    ~ProcessMonitor() {
        // The stop request cuts the wait short, but a tick under way, including an unload, is
        // finished before the join returns. The ops must therefore not stop the monitor from
        // inside a callback: the loop would be joining itself.
        thread_.request_stop();
        thread_.join();
    }

private:
    void run(std::stop_token stop) {
        // The first scan runs at once, then one every interval.
        auto next = ops_.clock->now();
        for (;;) {
            ops_.clock->wait_until(next, stop);
            // wait_until returns for a stop as well as for the deadline, so this check prevents
            // one more scan after a stop.
            if (stop.stop_requested()) break;
            tick();
            // Counted from the planned time, not from the end of the tick, so slow scans do not
            // shift the schedule. After an overrun the next wait returns at once.
            next += kProcessScanInterval;
        }
        log::info(kLog, "Process monitor stopped");
        // Cleared again here because a tick still running when stop_process_monitor cleared the
        // flag may have set it afterwards.
        g_target_running.store(false);
    }

    void tick() {
        std::set<std::string> scanned;
        try {
            scanned = ops_.scan();
        } catch (const std::exception& e) {
            log::warn(kLog, "Process scan task panicked: {}", e.what());
            // A scan that throws leaves the flag and previous_ as they were, so programs already
            // seen are not taken for new ones next time.
            return;
        }
        std::set<std::string> running;
        for (const auto& name : scanned) {
            if (watched_.contains(name)) running.insert(name);
        }
        // Set before the busy checks, so the flag is true even when the unload is deferred.
        g_target_running.store(!running.empty());

        for (const auto& name : running) {
            // With a.exe in previous_ and both a.exe and b.exe running, only b.exe is acted on.
            if (previous_.contains(name)) continue;
            log::info(kLog, "Target process detected: {}", name);
            // A deferred program counts as seen: no unload until it has gone and come back.
            if (ops_.engine_busy()) {
                log::warn(kLog, "Target process {} detected but engine busy — deferring unload", name);
                continue;
            }
            if (ops_.model_load_in_progress()) {
                log::warn(kLog, "Target process {} detected but model load in progress — deferring unload", name);
                continue;
            }
            // Runs once per newly seen name, so two programs appearing in the same scan lead to
            // two unloads and two pairs of events.
            ops_.unload_active_model();
            log::info(kLog, "Unloaded model due to target process");
            ops_.emit("bv:model_unloaded", nlohmann::json::object());
            ops_.emit("process_detected", {{"process_name", name}, {"action", "model_unloaded"}});
        }
        // A program that has gone is only logged; the model is not loaded again here.
        for (const auto& name : previous_) {
            if (!running.contains(name)) log::debug(kLog, "Target process no longer running: {}", name);
        }
        previous_ = std::move(running);
    }

    const std::set<std::string> watched_;
    const ProcessMonitorOps ops_;
    std::set<std::string> previous_;  // touched by the loop thread only
    std::jthread thread_;             // last: starts after the members above exist
};

// The running monitor, if any. Never destroyed: a
// monitor still running at exit must not be joined while the process's other
// globals are being torn down.
std::mutex& monitor_lock() {
    static auto* lock = new std::mutex();
    return *lock;
}
// Accessed with monitor_lock held. Owners are moved out under the lock and destroyed after it, so
// a slow join does not block other callers.
std::unique_ptr<ProcessMonitor>& monitor_slot() {
    static auto* slot = new std::unique_ptr<ProcessMonitor>();
    return *slot;
}

}  // namespace

std::shared_ptr<MonitorClock> steady_monitor_clock() { return std::make_shared<SteadyMonitorClock>(); }

MonitorClock::time_point ManualMonitorClock::now() {
    std::lock_guard hold(lock_);
    return now_;
}

// Returns at once if the deadline has already passed; otherwise it waits for advance or a stop
// request.
void ManualMonitorClock::wait_until(time_point deadline, std::stop_token stop) {
    std::unique_lock hold(lock_);
    // Published under the lock so that sleeping can tell that the loop has reached its wait.
    waiting_for_ = deadline;
    changed_.wait(hold, stop, [&] { return now_ >= deadline; });
    waiting_for_.reset();
}

void ManualMonitorClock::advance(std::chrono::steady_clock::duration by) {
    {
        std::lock_guard hold(lock_);
        now_ += by;
    }
    changed_.notify_all();
}

// Compares the times as well: once advance reaches the deadline this is false, even before the
// waiting thread has woken to clear waiting_for_.
bool ManualMonitorClock::sleeping() const {
    std::lock_guard hold(lock_);
    return waiting_for_ && now_ < *waiting_for_;
}

// The backend and the recorder are captured by reference, so both must outlive any monitor running
// with these ops.
ProcessMonitorOps default_process_monitor_ops(engine::residency::ModelBackend& backend, const engine::audio::Recorder& recorder) {
    ProcessMonitorOps ops;
    ops.scan = [] { return scan_process_names(); };
    ops.engine_busy = [&recorder] { return engine::residency::is_engine_busy(recorder); };
    ops.model_load_in_progress = [&backend] { return backend.load_guard().in_progress(); };
    ops.unload_active_model = [&backend, &recorder] { engine::residency::unload_active_model(backend, recorder); };
    ops.emit = [](const std::string& event, const nlohmann::json& payload) { app::emit_event(event, payload); };
    ops.clock = steady_monitor_clock();
    return ops;
}

std::set<std::string> scan_process_names() {
    std::set<std::string> names;
    auto listed = platform::current_platform().processes->list();
    // An unavailable list gives the empty set, which tick reads as no watched program running.
    if (!listed) {
        log::debug(kLog, "Process list unavailable: {}", listed.error());
        return names;
    }
    for (const auto& process : *listed) {
        // Processes without a known executable path cannot be matched and are skipped.
        if (!process.exe) continue;
        names.insert(text::to_lower(process.exe->filename().string()));
    }
    return names;
}

// Accepts both separators on any platform: "C:\Games\Foo.EXE" and "/opt/Foo.exe" both give
// "foo.exe", the lower-case form that scan_process_names produces. A trailing separator gives an
// empty name.
std::string watched_program_name(std::string_view entry) {
    const auto slash = entry.find_last_of("/\\");
    return text::to_lower(std::string(slash == std::string_view::npos ? entry : entry.substr(slash + 1)));
}

AppResult<void> start_process_monitor(const std::vector<std::string>& programs, ProcessMonitorOps ops) {
    // An empty list returns before the stop below, so a monitor already running carries on.
    if (programs.empty()) return {};
    // Joins the old loop first, so its last tick is over before the new monitor starts scanning.
    stop_process_monitor();
    std::set<std::string> watched;
    for (const auto& p : programs) watched.insert(watched_program_name(p));
    log::info(kLog, "Process monitor started. Watching: {}", debug_form(watched));
    auto monitor = std::make_unique<ProcessMonitor>(std::move(watched), std::move(ops));
    std::unique_ptr<ProcessMonitor> replaced;
    {
        std::lock_guard hold(monitor_lock());
        replaced = std::exchange(monitor_slot(), std::move(monitor));
    }
    // A monitor started concurrently in between is stopped here, outside the lock.
    replaced.reset();
    return {};
}

void stop_process_monitor() {
    g_target_running.store(false);
    std::unique_ptr<ProcessMonitor> running;
    {
        std::lock_guard hold(monitor_lock());
        // Moving out empties the slot, so process_monitor_running is already false while the join
        // below is still waiting.
        running = std::move(monitor_slot());
    }
    if (!running) return;
    log::info(kLog, "Process monitor stop requested");
    running.reset();  // outside the lock: joins the loop
}

bool process_monitor_running() {
    std::lock_guard hold(monitor_lock());
    return monitor_slot() != nullptr;
}

// Reports the last completed scan, so the answer can lag behind by a scan interval.
bool process_monitor_target_running() { return g_target_running.load(); }

}  // namespace brimvale::desktop
