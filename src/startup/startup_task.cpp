/*
 * Runs the start-up work behind the splash screen and keeps the state that tells others how far it
 * has come. startup_task goes through its steps in order, handing blocking calls to the pool and
 * waiting where a later step needs them done. Progress, readiness and the warm-up flag are
 * atomics, since the splash listener and the getters may read them while the task runs. A splash
 * that connects late gets the stored progress from on_splash_ready. Some default calls refer back
 * to the StartupServices record, which must therefore outlive the task.
 */
#include "startup/startup_task.hpp"

#include "app/app_handle.hpp"
#include "shell/shell.hpp"
#include "runtime/async_runtime.hpp"
#include "credentials/credential_store.hpp"
#include "data/data_folder_status.hpp"
#include "data/data_paths.hpp"
#include "engine/engine_init.hpp"
#include "engine/inference/engine_state.hpp"
#include "engine/history_save/recording_io.hpp"
#include "engine/history/history_retention.hpp"
#include "app/events.hpp"
#include "log/log.hpp"
#include "settings/settings_cache.hpp"
#include "settings/settings_file.hpp"
#include "settings/settings_watcher.hpp"
#include "startup/panic_spool.hpp"
#include "startup/startup_services.hpp"
#include "data/store_reset_notices.hpp"

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace brimvale::startup {
namespace {

constexpr auto kLog = "brimvale_lib";
constexpr auto kInitLog = "brimvale_lib::engine::init";
constexpr auto kIdleLog = "brimvale_lib::engine::idle_watcher";
constexpr auto kSplashReadyEvent = "splash:ready";

std::atomic<std::uint32_t> g_splash_progress{0};
std::atomic<bool> g_engine_ready{false};
std::atomic<bool> g_warmup_performed{false};
// The id of the splash:ready listener, with 0 for none. It keeps a second run of startup_task from
// registering another one.
std::atomic<std::uint64_t> g_splash_listener{0};

void emit_splash_progress(std::uint32_t percent) { app::emit_event("splash:progress", Json(percent)); }

// Progress value first, status event second, progress event third.
void splash_step(std::uint32_t percent, Json status) {
    // Stored before the events go out, so a splash that connects in between is answered with the
    // new percentage and not the previous one.
    g_splash_progress.store(percent);
    app::emit_event("splash:status", status);
    emit_splash_progress(percent);
}

// Shared by the first bv:fully_ready and its repeat for a late splash, so both carry the same
// fields. The engine id is looked up at the time of the call.
Json fully_ready_payload() {
    return Json{{"warmup_performed", g_warmup_performed.load()}, {"engine", active_engine_id()}};
}

// Runs `body` on the blocking pool; the future ends when it does. A body
// that throws counts as a panic of the task: the future reports false.
std::shared_future<bool> on_blocking_pool(std::function<void()> body) {
    // std::promise can only be moved; the shared pointer keeps the lambda copyable and the promise
    // alive until the task has answered.
    auto done = std::make_shared<std::promise<bool>>();
    std::shared_future<bool> result = done->get_future().share();
    runtime::spawn_blocking([body = std::move(body), done] {
        try {
            body();
            done->set_value(true);
        } catch (...) {
            // The exception ends here and becomes an answer, so a caller waiting on the future is
            // released and can tell the failure from a normal end.
            done->set_value(false);
        }
    });
    // A future made from a promise does not block in its destructor, unlike one from std::async,
    // so a caller may drop it and leave the task running.
    return result;
}

// Gives the name shown while the model loads: the engine's own model setting, or a fixed engine
// name when that is empty. Parakeet without parakeet_model gives "parakeet"; Whisper leaves the
// switch and reads model_size instead.
std::string splash_model_name(engine::inference::EngineKind kind) {
    switch (kind) {
        case engine::inference::EngineKind::Parakeet: {
            auto name = settings_cache::get_str("parakeet_model", "");
            return name.empty() ? "parakeet" : name;
        }
        case engine::inference::EngineKind::GigaAM: {
            auto name = settings_cache::get_str("gigaam_model", "");
            return name.empty() ? "gigaam" : name;
        }
        case engine::inference::EngineKind::Whisper: break;
    }
    auto name = settings_cache::get_str("model_size", "");
    return name.empty() ? "whisper" : name;
}

void background_model_warmup(const StartupTaskDeps& deps) {
    // Copied out of `deps`, because the spawned task is not waited for and may still run after
    // startup_task has returned and its `deps` are gone.
    auto warm = deps.warmup_active_model;
    deps.spawn([warm] {
        auto result = warm();
        if (result) {
            log::info(kLog, "Background model warmup complete");
        } else if (result.error().kind() == AppErrorKind::ModelLoad) {
            // No model loaded yet (a first start, before any download).
            log::info(kLog, "Background model warmup skipped: {}", result.error().display());
        } else {
            log::warn(kLog, "Background model warmup failed (non-fatal): {}", result.error().display());
        }
    });
}

// Periodic retention: the first pass 24 h after start, then every 24 h, on a
// thread of its own that sleeps between passes.
void start_periodic_history_retention(const StartupServices& services) {
    // The loop has no end and the thread is detached, so `services` has to live as long as the
    // process does. Sleeping first is what puts the initial pass a full interval after the start.
    std::thread([&services] {
        for (;;) {
            std::this_thread::sleep_for(kHistoryRetentionInterval);
            services.run_history_retention_pass();
        }
    }).detach();
}

}  // namespace

std::uint32_t splash_progress() { return g_splash_progress.load(); }
bool engine_ready() { return g_engine_ready.load(); }
bool startup_warmup_performed() { return g_warmup_performed.load(); }

std::string active_engine_id() { return std::string(engine::inference::engine_id(engine::inference::active_engine())); }

// Most service calls are copied into the result. The history retention and the crash-record step
// capture `services` by reference instead, so the result must not be used after that record is
// gone.
StartupTaskDeps default_startup_task_deps(const StartupServices& services) {
    StartupTaskDeps d;
    d.sleep = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
    d.reload_settings_cache = [] { settings_cache::reload_settings_cache(); };
    d.init_engine = services.init_engine;
    d.autoload_active_model = services.autoload_active_model;
    d.warmup_active_model = services.warmup_active_model;
    d.start_idle_watcher = services.start_idle_watcher;
    d.watch_settings_file = [] { settings_watcher::watch_settings_file(settings_cache::settings_path()); };
    d.keyring_available = [] { return keyring::keyring_available(); };
    d.keys_in_settings_file = [] { return keyring::secrets_in_settings_file(); };
    d.start_history_retention = [&services] { start_periodic_history_retention(services); };
    d.hold_panic_spool = [&services] { run_panic_spool_step(services.flush_panic_spool); };
    d.warmup_audio_device = services.warmup_audio_device;
    d.verify_installed_models = services.verify_installed_models;
    d.cleanup_logs = services.cleanup_logs;
    d.spawn = [](std::function<void()> task) { runtime::spawn(std::move(task)); };
    d.data_folder = services.data_folder;
    return d;
}

// Answers a splash that has just connected, since it has missed the events sent before. At 80 it
// gets the progress event alone; at 100 it also gets bv:fully_ready, without which it would wait
// for an event already sent.
void on_splash_ready() {
    const std::uint32_t p = g_splash_progress.load();
    log::info(kLog, "Splash connected, sending current progress: {}%", p);
    emit_splash_progress(p);
    if (p > 99) {
        log::info(kLog, "Splash connected after engine ready — re-emitting fully_ready");
        app::emit_event("bv:fully_ready", fully_ready_payload());
    }
}

// Blocks its thread for the whole sequence, with a sleep and several waits, so it belongs on a
// runtime task and not on the UI thread. A failed model load or a throwing pool task does not stop
// it: the sequence still goes on to 100.
void startup_task(const StartupTaskDeps& deps) {
    // The splash may connect at any moment from here on.
    if (auto* shell = app::current_shell(); shell && g_splash_listener.load() == 0) {
        // The id is kept so that reset_startup_state_for_testing can take the listener off again.
        g_splash_listener.store(shell->listen(kSplashReadyEvent, [](const Json&) { on_splash_ready(); }));
    }
    deps.sleep(kSplashSettleDelay);

    splash_step(10, Json{{"key", "splash.init"}});
    {
        auto reload = deps.reload_settings_cache;
        auto init = deps.init_engine;
        // Both calls share one task to fix their order, the reload before the engine's
        // initialisation. The wait makes sure that the settings read further down come from the
        // reloaded cache.
        on_blocking_pool([reload, init] {
            reload();
            init();
        }).wait();  // a panic of the task is ignored
    }

    deps.hold_panic_spool();

    const bool warmup_on_start = settings_cache::get_bool("warmup_on_start", true);
    // Takes the setting's value before the load begins. Neither a timeout nor a failed warm-up
    // changes it later, so it tells what was asked for, not how it went.
    g_warmup_performed.store(warmup_on_start);

    const auto kind = engine::inference::active_engine();
    const std::string model_name = splash_model_name(kind);
    // Started here to run beside the model load; the wait for it comes at the 80 step.
    const std::shared_future<bool> audio_warmup = on_blocking_pool(deps.warmup_audio_device);

    if (warmup_on_start) {
        splash_step(30, Json{{"key", "splash.loading_model"}, {"model", model_name}});
        auto autoload = deps.autoload_active_model;
        auto load = on_blocking_pool([autoload] {
            // Read again when the pool gets to the task, which can be later than the check above,
            // so a setting switched off in between still prevents the load.
            if (settings_cache::get_bool("warmup_on_start", true)) {
                autoload();
            } else {
                log::info(kInitLog,
                          "warmup_on_start=false, skipping model auto-load (will load on first recording)");
            }
        });
        // The cap limits the wait, not the load: after a timeout the task carries on in the pool
        // with its own copy of the call. Only a load that ended in time without throwing is
        // followed by the background warm-up.
        if (load.wait_for(deps.model_load_cap) == std::future_status::timeout) {
            log::warn(kLog,
                      "Model load exceeded {}s — continuing without warmup; model will load in the background or on "
                      "first recording",
                      std::chrono::duration_cast<std::chrono::seconds>(deps.model_load_cap).count());
        } else if (!load.get()) {
            log::warn(kLog, "Model loading task panicked; skipping background warmup");
        } else {
            background_model_warmup(deps);
        }
    }

    // With warmup_on_start off, the 30 step is skipped and the splash goes from 10 straight to 80.
    splash_step(80, Json{{"key", "splash.preparing_audio"}});
    audio_warmup.wait();

    splash_step(90, Json{{"key", "splash.finishing"}});
    deps.start_idle_watcher();
    if (settings_cache::get_bool("verify_models_on_start", false)) {
        // Not waited for, so checking the installed models does not hold back the ready state.
        runtime::spawn(deps.verify_installed_models);
    }
    deps.watch_settings_file();
    deps.start_history_retention();

    // Settings or history found damaged during start-up: the windows listen now.
    store_reset_notices::announce_pending_store_resets();
    // A settings or data folder that refused the start's write probe.
    ShellEvents shell_events;
    data_folder_status::announce_if_unwritable(deps.data_folder, shell_events);

    if (!deps.keyring_available()) {
        // A desktop without a keyring service is an ordinary set-up; the
        // interface tells the user only when a key really sits in the file.
        if (deps.keys_in_settings_file()) {
            log::info(kLog, "OS keyring unavailable — API keys will remain in settings.json");
            app::emit_event("bv:keyring_unavailable", Json::object());
        } else {
            log::debug(kLog, "OS keyring unavailable; no API key is stored");
        }
    }

    // Waited for before the ready state is announced; whether the clean-up threw is not looked at.
    on_blocking_pool(deps.cleanup_logs).wait();

    // Written out instead of calling splash_step, because the ready flag has to be set before any
    // of the events: a listener that reacts to one of them by asking engine_ready() then gets
    // true.
    g_splash_progress.store(100);
    g_engine_ready.store(true);
    app::emit_event("splash:status", Json{{"key", "splash.ready"}});
    emit_splash_progress(100);
    app::emit_event("bv:fully_ready", fully_ready_payload());
    log::info(kLog, "Engine ready, splash dismissed");
}

void spawn_startup_task(const StartupServices& services) {
    // The dependencies are built inside the task and live until startup_task returns; only the
    // reference to `services` crosses over.
    runtime::spawn([&services] { startup_task(default_startup_task_deps(services)); });
}

// Reads the limits from the settings cache on every pass, so a changed value counts from the next
// pass on without a restart. Unset values fall back to 30 days and 10,000 entries. An empty
// `cleanup_old_recordings` is allowed and skips the second step.
void run_history_retention_pass(engine::history::HistoryDb& history,
                                engine::CleanupOldRecordings cleanup_old_recordings) {
    engine::history::HistoryRetentionSettings settings;
    settings.retention_days = settings_cache::get_u64("history_retention_days", 30);
    settings.max_entries = settings_cache::get_u64("history_max_entries", 10'000);
    settings.recordings_dir = data_paths::recordings_dir();
    settings.recording_retention_days =
        settings_cache::get_u64("recording_retention_days", engine::history_save::kDefaultRecordingRetentionDays);
    engine::history::run_periodic_history_retention_pass(history, settings);
    // The saved recordings' own retention, right after the history's.
    if (cleanup_old_recordings) cleanup_old_recordings(history);
}

void reset_startup_state_for_testing() {
    g_splash_progress.store(0);
    g_engine_ready.store(false);
    g_warmup_performed.store(false);
    // The exchange takes the id and clears it in one step, so the next startup_task registers a
    // listener afresh, even when there is no shell left to take the old one off.
    if (const auto id = g_splash_listener.exchange(0); id != 0) {
        if (auto* shell = app::current_shell()) shell->unlisten(id);
    }
}

}  // namespace brimvale::startup
