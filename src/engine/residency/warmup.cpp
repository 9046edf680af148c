/*
 * Runs the active engine's model once on silence and, after a display change, opens the microphone
 * briefly too. handle_display_change does the model part on the calling thread, then hands the
 * microphone part to the blocking pool and answers without waiting for it. The microphone loop
 * works only through the operations it is given, which default_mic_warmup_ops binds to the
 * devices. Shutdown is asked about before the work starts and again before each microphone
 * attempt.
 */
#include "engine/residency/warmup.hpp"

#include "app/app_handle.hpp"
#include "runtime/async_runtime.hpp"
#include "engine/audio/capture.hpp"
#include "engine/audio/input_device.hpp"
#include "engine/inference/engine_state.hpp"
#include "engine/residency/model_loader.hpp"
#include "engine/residency/model_residency.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"
#include "settings/settings_cache.hpp"

#include <thread>
#include <vector>

namespace brimvale::engine::residency {
namespace {

constexpr std::string_view kCommonLog = "brimvale_lib::engine::engine_common";
constexpr std::string_view kEngineLog = "brimvale_lib::engine";
constexpr std::string_view kDispatchLog = "brimvale_lib::engine::dispatch";

// An unset probe is not called and counts as no shutdown.
bool asks_shutdown(const ShutdownProbe& shutting_down) { return shutting_down && shutting_down(); }

}  // namespace

AppResult<Json> warmup_active_model(ModelBackend& backend) {
    const auto kind = inference::active_engine();
    const auto name = inference::engine_display_name(kind);
    // No load is started here: without a resident model the caller gets an error.
    if (!is_engine_model_loaded(backend, kind))
        return tl::unexpected(AppError(AppErrorKind::ModelLoad, fmt::format("No {} model loaded for warmup", name)));
    app::emit_event("bv:transcription_progress", Json{{"stage", fmt::format("Warming up ({})", name)}, {"percent", 0}});
    const std::vector<float> silence(kWarmupSamples, 0.0f);
    // The transcript is thrown away; only the run matters. A failed run is still answered as a
    // value, with the status `warmed_up_with_errors`, so the error result is left for the missing
    // model.
    if (auto done = backend.transcribe(kind, silence); !done) {
        log::warn(kCommonLog, "{} warmup inference failed: {} — model may not work correctly", name, done.error());
        return Json{{"status", "warmed_up_with_errors"}, {"warning", done.error()}};
    }
    log::info(kCommonLog, "{} warmup complete", name);
    return Json{{"status", "warmed_up"}};
}

Json handle_display_change(ModelBackend& backend, platform::AudioDevices& devices,
                           audio::InputDeviceMemory& device_memory, const ShutdownProbe& shutting_down) {
    if (asks_shutdown(shutting_down)) {
        log::info(kEngineLog, "[DisplayChange] Skipping warmup — shutdown in progress");
        return Json{{"warmup_performed", false}, {"mic_warmup_scheduled", false}, {"skipped_shutting_down", true}};
    }
    if (!settings_cache::get_bool("auto_warmup_on_display_change", true)) {
        log::info(kEngineLog, "[DisplayChange] Auto warmup disabled in settings, skipping");
        return Json{{"warmup_performed", false}, {"mic_warmup_scheduled", false}, {"skipped_by_setting", true}};
    }
    log::info(kEngineLog, "[DisplayChange] Event received, performing warmup (conservative mode)");
    bool performed = false;
    const auto kind = inference::active_engine();
    // Having no resident model is not a failure: the microphone warm-up is scheduled all the same.
    if (is_engine_model_loaded(backend, kind)) {
        // Holds for both warm-up statuses, so `performed` says that the inference was run, not
        // that it succeeded.
        if (auto warmed = warmup_active_model(backend)) {
            log::info(kEngineLog, "[DisplayChange] Model warmup completed");
            performed = true;
        } else {
            log::warn(kDispatchLog, "[Warmup] {} warmup failed: {}", inference::engine_id(kind), warmed.error().display());
        }
    }
    // The job may outlive this call and keeps references to `devices` and `device_memory`, so both
    // must live until it ends; the probe is copied. `mic_warmup_scheduled` in the answer means
    // only that the job was handed over.
    runtime::spawn_blocking([&devices, &device_memory, shutting_down] {
        display_change_mic_warmup(default_mic_warmup_ops(devices, device_memory, shutting_down));
    });
    app::emit_event("bv:display_change_handled", Json{{"warmup_performed", performed}});
    return Json{{"warmup_performed", performed}, {"mic_warmup_scheduled", true}, {"skipped_by_setting", false}};
}

MicWarmupOps default_mic_warmup_ops(platform::AudioDevices& devices, audio::InputDeviceMemory& device_memory,
                                    ShutdownProbe shutting_down) {
    MicWarmupOps ops;
    ops.open_once = [&devices, &device_memory]() -> MicAttempt {
        auto found = device_memory.find(devices, std::nullopt);
        if (!found) return {MicAttempt::Kind::DeviceError, found.error()};
        auto [sender, receiver] = audio::make_chunk_channel();
        auto started = audio::start_capture(devices, found->device, found->config, found->format, std::move(sender));
        if (!started) return {MicAttempt::Kind::CaptureError, started.error()};
        // `started` and `receiver` stay in scope through this sleep, which keeps the capture open
        // for the hold time.
        std::this_thread::sleep_for(kMicWarmupHold);
        return {};  // the stream and the unread channel close here
    };
    ops.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    ops.shutting_down = std::move(shutting_down);
    return ops;
}

void display_change_mic_warmup(const MicWarmupOps& ops) {
    // The setting is a total that integer division shares out among the attempts. If there were 3
    // attempts, 6000 would give 2000 ms, and with no pause before the first the waits would add up
    // to 4000 ms. A setting below the attempt count gives 0, which means no pause.
    const auto interval =
        std::chrono::milliseconds(settings_cache::get_u64("display_change_mic_warmup_ms", kDefaultMicWarmupMs) / kMicWarmupAttempts);
    for (int attempt = 1; attempt <= kMicWarmupAttempts; ++attempt) {
        if (asks_shutdown(ops.shutting_down)) {
            log::info(kEngineLog, "[DisplayChange] Mic warmup aborted — shutdown in progress");
            return;
        }
        if (attempt == 1) {
            log::info(kEngineLog, "[DisplayChange] Starting background mic warmup");
        } else {
            log::info(kEngineLog, "[DisplayChange] Mic warmup attempt {}/{} (after 2s delay)", attempt, kMicWarmupAttempts);
            if (interval.count() > 0) ops.sleep(interval);
        }
        const auto outcome = ops.open_once();
        switch (outcome.kind) {
            case MicAttempt::Kind::DeviceError:
                log::debug(kEngineLog, "[DisplayChange] Mic warmup device error (attempt {}): {}", attempt, outcome.error);
                continue;
            case MicAttempt::Kind::CaptureError:
                log::debug(kEngineLog, "[DisplayChange] Mic warmup capture failed (attempt {}): {}", attempt, outcome.error);
                continue;
            case MicAttempt::Kind::Opened:
                log::info(kEngineLog, "[DisplayChange] Mic warmup succeeded (attempt {})", attempt);
                return;
        }
    }
    // Shutdown and success have returned by now, so this is reached only when no attempt opened
    // the microphone.
    log::warn(kEngineLog, "[DisplayChange] Mic warmup failed after {} attempts", kMicWarmupAttempts);
}

}  // namespace brimvale::engine::residency
