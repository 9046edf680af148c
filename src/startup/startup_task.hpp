#pragma once
// `startup_task`: brings the engine up after the windows exist. It drives the
// splash view through "splash:status" and "splash:progress" (10, 30, 80, 90,
// 100), initialises the engine on the blocking pool, holds the crash records
// of the previous run for the error relay, warms the audio device, loads the
// active model (at most 240 s before the splash moves on), starts the
// background services and ends with engine_ready() and `bv:fully_ready`.
// Every step logs or ignores its own failure, so `bv:fully_ready` is always
// sent.
// Log target `brimvale_lib` unless a step names another.

#include "errors/app_error.hpp"
#include "data/data_folder_status.hpp"
#include "engine/engine_init.hpp"
#include "engine/history/history_db.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>

namespace brimvale::startup {

using Json = nlohmann::json;

// The splash waits at most this long for the start-up model load.
inline constexpr std::chrono::milliseconds kModelLoadCap = std::chrono::seconds(240);
// A short pause before the first splash step, so the listener is in place.
inline constexpr std::chrono::milliseconds kSplashSettleDelay{50};
// Periodic history retention: every 24 h (the first pass runs at engine start).
inline constexpr std::chrono::seconds kHistoryRetentionInterval{86'400};

// The splash's progress (percent, 0 before the first step), whether start-up
// is complete and whether its warm-up ran.
std::uint32_t splash_progress();
bool engine_ready();
bool startup_warmup_performed();

// The engine id `bv:fully_ready` carries for the active engine.
std::string active_engine_id();

struct StartupServices;

// The calls of the sequence; the defaults reach the real subsystems and the
// start-up services. Tests replace members.
struct StartupTaskDeps {
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<void()> reload_settings_cache;
    std::function<void()> init_engine;
    std::function<void()> autoload_active_model;
    std::function<AppResult<Json>()> warmup_active_model;
    std::function<void()> start_idle_watcher;
    std::function<void()> watch_settings_file;
    // Probes the credential store (true: available).
    std::function<bool()> keyring_available;
    // Whether settings.json holds an API key in plain text.
    std::function<bool()> keys_in_settings_file;
    std::function<void()> start_history_retention;
    // Holds the crash spool of the previous run.
    std::function<void()> hold_panic_spool;
    // Warms the audio device (blocking), checks the installed models and
    // cleans the logs (blocking).
    std::function<void()> warmup_audio_device;
    std::function<void()> verify_installed_models;
    std::function<void()> cleanup_logs;
    // Where the background warm-up runs, detached (the runtime by default).
    std::function<void(std::function<void()>)> spawn;
    std::chrono::milliseconds model_load_cap = kModelLoadCap;
    // What the start's write probe found: a folder that refused is announced
    // once the windows listen. Default: every folder took a file.
    data_folder_status::DataFolderStatus data_folder;
};
// `services` outlive the task.
StartupTaskDeps default_startup_task_deps(const StartupServices& services);

// Runs the sequence on the calling thread (the runtime's task worker).
void startup_task(const StartupTaskDeps& deps);
// Spawns startup_task with the default dependencies over `services` on the
// runtime, detached.
void spawn_startup_task(const StartupServices& services);

// Listener of "splash:ready": replays the current progress and, when the
// start-up is complete, `bv:fully_ready` again.
void on_splash_ready();

// One pass of the periodic history retention over `history`, then the saved
// recordings' own (`cleanup_old_recordings`; nothing when it is null).
void run_history_retention_pass(engine::history::HistoryDb& history,
                                engine::CleanupOldRecordings cleanup_old_recordings);

// Tests only: splash_progress() 0, engine_ready() and
// startup_warmup_performed() false, the splash listener forgotten.
void reset_startup_state_for_testing();

}  // namespace brimvale::startup
