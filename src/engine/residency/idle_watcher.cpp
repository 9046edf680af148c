/*
 * Unloads models that have gone unused, from a background thread that ticks, waits one period and
 * repeats until it is told to stop. A tick deals with the local LLM first, then takes the speech
 * model through a chain of checks in which the recorder's lifecycle lock comes late and is held
 * through the unload. IdleWatcher keeps only the stop channel, which it shares with the detached
 * thread. Since stopping does not wait for that thread, whatever the deps refer to must outlive a
 * tick still in progress.
 */
#include "engine/residency/idle_watcher.hpp"

#include "app/app_handle.hpp"
#include "engine/audio/audio_state.hpp"
#include "engine/residency/model_residency.hpp"
#include "engine/residency/model_unload.hpp"
#include "log/log.hpp"
#include "settings/settings_cache.hpp"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace brimvale::engine::residency {

// A watcher's stop request and the wake-up of its wait between ticks.
struct IdleWatcherStop {
    std::mutex lock;
    std::condition_variable changed;
    // Guarded by `lock` and never set back to false; each start makes a new channel instead.
    bool stop = false;
};

namespace {

constexpr std::string_view kLog = "brimvale_lib::engine::idle_watcher";
constexpr std::uint64_t kDefaultIdleMinutes = 15;

void run_idle_watcher(std::shared_ptr<IdleWatcherStop> stop, IdleWatcherDeps deps, std::chrono::milliseconds period) {
    for (;;) {
        // The tick runs without the channel's lock, so a stop request need not wait for a slow
        // unload.
        idle_watcher_tick(deps);
        std::unique_lock lock(stop->lock);
        // The predicate is tested before sleeping, so a stop sent during the tick ends the loop at
        // once. A spurious wake-up resumes the wait, and a timeout returns false and leads to the
        // next tick.
        if (stop->changed.wait_for(lock, period, [&] { return stop->stop; })) break;
    }
    log::info(kLog, "Model idle watcher stopped");
}

}  // namespace

IdleWatcherDeps default_idle_watcher_deps(ModelBackend& backend, audio::Recorder& recorder,
                                          std::function<bool(std::uint64_t)> unload_local_llm_if_idle) {
    IdleWatcherDeps deps;
    // Whole seconds, rounded down, to match the unit of the limit: 1999 ms counts as 1.
    deps.now_secs = [&backend] { return backend.now_ms() / 1000; };
    deps.last_activity = [&recorder] { return recorder.last_engine_activity(); };
    deps.record_activity = [&recorder] { recorder.record_engine_activity(); };
    deps.is_busy = [&recorder] { return is_engine_busy(recorder); };
    deps.load_in_progress = [&backend] { return backend.load_guard().in_progress(); };
    deps.active_model_loaded = [&backend] { return is_active_model_loaded(backend); };
    deps.try_hold_recording = [&recorder] { return recorder.try_hold_lifecycle(); };
    deps.unload_local_llm_if_idle = std::move(unload_local_llm_if_idle);
    deps.unload_active_model = [&backend, &recorder] { unload_active_model(backend, recorder); };
    return deps;
}

IdleTick idle_watcher_tick(const IdleWatcherDeps& deps) {
    if (!settings_cache::get_bool("model_idle_unload_enabled", false)) return IdleTick::Disabled;
    // Minutes become seconds, so the default of 15 gives 900; the local LLM is measured against
    // the same limit.
    const std::uint64_t limit = settings_cache::get_u64("model_idle_unload_minutes", kDefaultIdleMinutes) * 60;

    // The local LLM has its own idle clock; it runs whatever the speech
    // engine is doing. A failing unloader is ignored.
    try {
        if (deps.unload_local_llm_if_idle && deps.unload_local_llm_if_idle(limit))
            app::emit_event("bv:model_unloaded", nlohmann::json{{"reason", "idle_timeout"}, {"engine", "llm-local"}});
    } catch (...) {
    }

    const std::uint64_t now = deps.now_secs();
    const std::uint64_t last = deps.last_activity();
    // The subtraction is unsigned, so a last activity later than `now` must give 0: with now 98
    // and last 100 it would otherwise wrap to a huge idle time.
    const std::uint64_t idle = now > last ? now - last : 0;
    if (idle < limit) {
        log::debug(kLog, "Idle watcher: {}s / {}s", idle, limit);
        return IdleTick::BelowLimit;
    }
    if (deps.is_busy()) {
        log::debug(kLog, "Idle watcher: timeout reached but engine is busy, skipping");
        // Restarting the clock means a full idle period must pass after this skip: with a limit of
        // 900 s, the model gets at least another 900 s.
        deps.record_activity();
        return IdleTick::SkippedBusy;
    }
    if (deps.load_in_progress()) {
        log::debug(kLog, "Idle watcher: model load in progress, skipping unload");
        deps.record_activity();
        return IdleTick::SkippedLoading;
    }
    // No activity is recorded here, as there is no model to keep for another period.
    if (!deps.active_model_loaded()) return IdleTick::NothingLoaded;

    // The hold lives until the function returns, so no one else can take the lifecycle lock while
    // the model is being unloaded. It is only tried, so the tick does not wait for another holder.
    const auto recording = deps.try_hold_recording();
    if (!recording) {
        log::debug(kLog, "Idle watcher: a recording is starting — skipping unload");
        deps.record_activity();
        return IdleTick::SkippedRecordingStarting;
    }
    // The first busy check ran without the lock, and a recording may have begun in between; this
    // one is made while holding it.
    if (deps.is_busy()) {
        log::debug(kLog, "Idle watcher: engine became busy — skipping unload");
        deps.record_activity();
        return IdleTick::SkippedBecameBusy;
    }
    log::info(kLog, "Idle watcher: unloading model after {}m inactivity", idle / 60);
    deps.unload_active_model();
    app::emit_event("bv:model_unloaded", nlohmann::json{{"reason", "idle_timeout"}});
    return IdleTick::Unloaded;
}

void IdleWatcher::start(IdleWatcherDeps deps, std::chrono::milliseconds period) {
    stop();
    // The new thread ticks at once, so without this an old activity time could unload the model
    // right at the start.
    deps.record_activity();
    auto channel = std::make_shared<IdleWatcherStop>();
    {
        std::lock_guard lock(lock_);
        running_ = channel;
    }
    log::info(kLog, "Model idle watcher started");
    // The thread gets its own share of the channel and its own deps, and so needs nothing from
    // this object after being detached.
    std::thread(run_idle_watcher, channel, std::move(deps), period).detach();
}

void IdleWatcher::stop() {
    std::shared_ptr<IdleWatcherStop> channel;
    {
        std::lock_guard lock(lock_);
        // Taking the channel out under `lock_` makes a second call find nothing, and the
        // signalling below runs without that lock.
        channel = std::move(running_);
        running_.reset();
    }
    if (!channel) return;
    {
        std::lock_guard lock(channel->lock);
        // Set under the channel's lock so that the change cannot fall between the watcher's test
        // of the flag and its going to sleep, where the notification would be lost.
        channel->stop = true;
    }
    channel->changed.notify_all();
}

}  // namespace brimvale::engine::residency
