#pragma once
// The process monitor: while one of a user-given list of programs runs (a
// game, a video editor), the active speech model is unloaded so that the
// program gets the memory. The running process list is scanned at once when
// the monitor starts and then every 10 s; each watched program that appears
// unloads the model once (deferred, and then skipped, while a recording or a
// model load runs) and is announced with `bv:model_unloaded` {} and
// "process_detected" {process_name, action: "model_unloaded"}.
//
// A watched entry may be a full path: its file name (after the last "/" or
// "\") is compared, lower-cased, with the running programs' executable file
// names, extension included ("game.exe" never matches "game").
// Log target `brimvale_lib::process_monitor`.

#include "errors/app_error.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::engine::residency {
class ModelBackend;
}  // namespace brimvale::engine::residency
namespace brimvale::engine::audio {
class Recorder;
}  // namespace brimvale::engine::audio

namespace brimvale::desktop {

// How often the process list is scanned.
inline constexpr std::chrono::seconds kProcessScanInterval{10};

// The time the monitor waits on.
class MonitorClock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~MonitorClock() = default;
    virtual time_point now() = 0;
    // Returns once `deadline` has come, or early when `stop` is requested.
    virtual void wait_until(time_point deadline, std::stop_token stop) = 0;
};

// The real steady clock.
std::shared_ptr<MonitorClock> steady_monitor_clock();

// A clock that moves only when a test advances it.
class ManualMonitorClock : public MonitorClock {
public:
    time_point now() override;
    void wait_until(time_point deadline, std::stop_token stop) override;
    void advance(std::chrono::steady_clock::duration by);
    // True while a caller waits in wait_until for a deadline still ahead:
    // the monitor has finished its scan and sleeps until the next one.
    bool sleeping() const;

private:
    mutable std::mutex lock_;
    std::condition_variable_any changed_;
    time_point now_{};
    std::optional<time_point> waiting_for_;
};

// What the monitor calls; the defaults reach the platform, the engine and the
// model slots of the backend given (which outlives the monitor).
struct ProcessMonitorOps {
    // The lower-cased executable file names of the running processes.
    std::function<std::set<std::string>()> scan;
    std::function<bool()> engine_busy;
    std::function<bool()> model_load_in_progress;
    // Blocking.
    std::function<void()> unload_active_model;
    std::function<void(const std::string& event, const nlohmann::json& payload)> emit;
    std::shared_ptr<MonitorClock> clock;
};
// The engine core's calls: busy while `recorder` is not Idle, `backend`'s
// load guard and the unload of its active model (both outlive the value).
ProcessMonitorOps default_process_monitor_ops(engine::residency::ModelBackend& backend, const engine::audio::Recorder& recorder);

// For every listed process whose executable is known: the file name of the
// executable, lower-cased. A listing that fails gives the empty set.
std::set<std::string> scan_process_names();

// The name an entry of the list is compared by: its file name, lower-cased.
std::string watched_program_name(std::string_view entry);

// An empty list changes nothing (a running monitor keeps its list). Otherwise
// a running monitor is stopped and a new one watches `programs`.
AppResult<void> start_process_monitor(const std::vector<std::string>& programs, ProcessMonitorOps ops);

// Stops the running monitor, if any, and clears the target-running flag.
// Blocks until a scan in progress has finished.
void stop_process_monitor();

bool process_monitor_running();
// The last scan found a watched program.
bool process_monitor_target_running();

}  // namespace brimvale::desktop
