#include "engine/dictation/recording_commands.hpp"

#include "runtime/async_runtime.hpp"
#include "engine/audio/audio_state.hpp"
#include "engine/audio/calibration.hpp"
#include "engine/audio/capture.hpp"
#include "engine/audio/audio_control.hpp"
#include "engine/audio/consumer_loop.hpp"
#include "engine/audio/feedback_sounds.hpp"
#include "engine/audio/input_device.hpp"
#include "engine/audio/media_control.hpp"
#include "engine/residency/model_readiness.hpp"
#include "engine/dictation/auto_stop.hpp"
#include "engine/dictation/finish_dictation.hpp"
#include "engine/audio/recording_data.hpp"
#include "engine/audio/recording_transitions.hpp"
#include "service/service.hpp"
#include "engine/streaming/live_preview.hpp"
#include "engine/transcription/recognition.hpp"
#include "log/log.hpp"
#include "text_insertion/insertion_types.hpp"

#include <algorithm>
#include <mutex>
#include <string_view>

namespace brimvale::engine::dictation {

using audio::AudioClock;
using audio::AudioState;
using audio::AudioStateKind;
using audio::ConsumerInputs;
using audio::FoundInputDevice;
using audio::InputDeviceMemory;
using audio::InputStreamConfig;
using audio::Recording;
using audio::RecordingTransitions;
using audio::RetryAudio;

namespace {

AppError benchmark_refusal() {
    return AppError(AppErrorKind::Engine, AppErrorReason::BenchRunning,
                    "Performance benchmark is running — recording is paused until it finishes");
}

constexpr std::string_view kLog = "brimvale_lib::engine::audio::recording_lifecycle";
constexpr std::string_view kRetryLog = "brimvale_lib::engine::audio::recording_io";
constexpr std::string_view kFeedbackLog = "brimvale_lib::engine::audio::feedback";

void undo_mute_and_pause(Services& services) {
    audio::unmute_system_audio(services.mute, *services.platform.system_audio);
    audio::resume_paused_media(services.media, services.platform);
}

std::int64_t real_ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// Takes the consumer's handle and waits for it at most 500 ms; a task that
// does not end in time keeps running on its own.
bool join_consumer(AudioClock& clock, Recording& recording) {
    auto handle = recording.take_consumer();
    if (!handle) return true;
    return handle->wait_for(clock, kConsumerJoinTimeout);
}

// Ends a recording that is thrown away: stop signal, stream closed, consumer
// joined, audio dropped. `label` names the caller in the log.
void discard_recording(AudioClock& clock, const std::shared_ptr<Recording>& recording, std::string_view label) {
    if (!recording) return;
    recording->stop_signal().publish(true);
    recording->close_stream();
    if (!join_consumer(clock, *recording)) log::warn(kLog, "{}: consumer task did not stop within 500ms", label);
    recording->clear();
}

std::shared_ptr<Recording> recording_of(const AudioState& state) {
    return state.dictation ? state.dictation->recording : nullptr;
}

// The settings of the dictation in `state`; the settings now when a test
// put the state there by hand.
SettingsSnapshot config_of(const AudioState& state) {
    return state.dictation ? state.dictation->config : SettingsSnapshot::current();
}

void arm_warmup(AudioClock& clock, platform::AudioDevices& devices, const FoundInputDevice& found,
                const SettingsSnapshot& config) {
    const std::uint64_t wait_ms = std::min(config.get_u64("mic_warmup_ms", 300), kMaxMicWarmupMs);
    auto [tx, rx] = audio::make_chunk_channel();
    auto started = audio::start_capture(devices, found.device, found.config, found.format, std::move(tx));
    if (!started) {
        log::warn(kLog, "Mic warmup failed (non-fatal): {}", started.error());
        return;
    }
    log::debug(kLog, "Mic warmup: capturing for {}ms", wait_ms);
    clock.sleep_for(std::chrono::milliseconds(wait_ms));
    started->stream.reset();  // what it captured is dropped with the channel
}

// The microphone a start records from: the one found, its display name, the
// name it is reopened by and the calibration key.
struct ChosenMicrophone {
    FoundInputDevice found;
    std::optional<std::string> device_name;
    std::string device_key;
};

// The dictation a start would begin. A start while another dictation records
// is refused later, and must leave that one's profile in place.
std::shared_ptr<dictation_value::Dictation> new_dictation(Services& services, const dictation_value::StartRequest& request) {
    auto dictation = std::make_shared<dictation_value::Dictation>();
    if (services.recorder.state().kind != AudioStateKind::Recording) {
        dictation->profile_override = services.profiles.begin_for_dictation();
    }
    dictation->config = SettingsSnapshot::current();
    dictation->target_hwnd = request.target_window;
    return dictation;
}

// The refusals a start checks under the lifecycle lock, after the model is
// ready: the key let go meanwhile (an answer, not an error), a recording
// already running, a benchmark begun meanwhile. Nothing when it may go on.
std::optional<AppResult<RecordingAnswer>> refuse_start(Services& services, bool stop_on_release) {
    if (stop_on_release && !services.hotkeys.is_recording()) {
        services.keep_warm.stop();
        services.events.emit("bv:recording_cancelled", {{"reason", "released_before_ready"}});
        log::info(kLog, "PTT released before model was ready — recording abandoned");
        return RecordingAnswer::cancelled("released_before_ready");
    }
    if (services.recorder.state().kind == AudioStateKind::Recording) {
        return tl::unexpected(AppError(AppErrorKind::Engine, AppErrorReason::AlreadyRecording,
                                       "AlreadyRecording: recording already in progress"));
    }
    if (services.bench.running()) return tl::unexpected(benchmark_refusal());
    return std::nullopt;
}

// The microphone of the `input_device` setting, or the stand-in found for it
// (announced, for this recording only), looked up on the services' platform
// through the recorder's memory of the one found last.
AppResult<ChosenMicrophone> choose_microphone(Services& services, const SettingsSnapshot& config) {
    std::optional<std::string> requested;
    if (auto name = config.get_str("input_device", ""); !name.empty()) requested = name;
    const auto find_started = std::chrono::steady_clock::now();
    auto found = services.recorder.input_device_memory().find(*services.platform.audio, requested);
    if (!found) return tl::unexpected(AppError::mic_unavailable(found.error()));
    if (auto ms = real_ms_since(find_started); ms > kSlowDeviceStepMs) {
        log::warn(kLog, "[PERF] find_input_device took {}ms", ms);
    }
    const std::string display = audio::device_display_name(found->device).value_or("");

    std::optional<std::string> device_name = requested;
    if (requested && display != *requested) {
        // The stand-in serves this recording only: settings.json keeps the
        // user's choice, so the chosen microphone is used again once it is back.
        log::info(kLog, "Audio device fallback: '{}' → '{}' (this recording only; input_device keeps '{}')",
                  *requested, display, *requested);
        services.events.emit("bv:device_fallback", {{"from", *requested}, {"to", display}});
        device_name = display;
    }
    std::string device_key = !display.empty() ? display : device_name.value_or("default");
    return ChosenMicrophone{std::move(*found), std::move(device_name), std::move(device_key)};
}

// Opens the capture of `mic` into a new recording of `dictation` (the
// keep-warm pre-roll first when heard at the recording's rate) and answers
// what the consumer loop is started with; mute and media pause are undone
// when the capture cannot open.
AppResult<ConsumerInputs> open_recording(Services& services, dictation_value::Dictation& dictation, ChosenMicrophone& mic,
                                         bool calibrated) {
    const InputStreamConfig stream_config = mic.found.config;
    std::vector<float> preroll;
    if (auto taken = services.keep_warm.take_preroll(); taken && taken->sample_rate == stream_config.sample_rate) {
        preroll = std::move(taken->samples);
    }
    auto recording = std::make_shared<Recording>(stream_config.sample_rate, std::move(preroll));
    dictation.recording = recording;
    auto stop_subscription = recording->stop_signal().subscribe();
    auto [chunk_tx, chunk_rx] = audio::make_chunk_channel();

    const auto capture_started = std::chrono::steady_clock::now();
    auto started = audio::start_capture(*services.platform.audio, mic.found.device, stream_config, mic.found.format,
                                        std::move(chunk_tx), recording->dropped_chunks());
    if (!started) {
        services.recorder.input_device_memory().forget();
        undo_mute_and_pause(services);
        return tl::unexpected(AppError::mic_unavailable("Failed to start capture: " + started.error()));
    }
    if (auto ms = real_ms_since(capture_started); ms > kSlowDeviceStepMs) {
        log::warn(kLog, "[PERF] start_capture took {}ms", ms);
    }
    recording->set_stream(std::move(started->stream));

    ConsumerInputs inputs;
    inputs.device_key = mic.device_key;
    inputs.reopen_name = mic.device_name;
    inputs.chunks = std::move(chunk_rx);
    inputs.errors = std::move(started->errors);
    inputs.stop = std::move(stop_subscription);
    inputs.channels = stream_config.channels;
    inputs.calibrated = calibrated;
    inputs.recording = std::move(recording);
    return inputs;
}

}  // namespace

AppResult<RecordingAnswer> start_dictation(Services& services, const dictation_value::StartRequest& request) {
    // Refused before anything else: a profile laid over the settings or a
    // model (re)load for this start would land in the middle of a benchmark
    // measurement. Checked again below, under the locks.
    if (services.bench.running()) return tl::unexpected(benchmark_refusal());
    const std::shared_ptr<dictation_value::Dictation> dictation = new_dictation(services, request);
    const SettingsSnapshot& config = dictation->config;
    const service::Service service = dictation->service();
    if (auto ready = ensure_model_ready_for_recording(services.model_backend, services.recorder, service, config); !ready) {
        return tl::unexpected(ready.error());
    }

    const auto lifecycle = services.recorder.hold_lifecycle();
    if (auto ready = ensure_model_ready_for_recording(services.model_backend, services.recorder, service, config); !ready) {
        return tl::unexpected(ready.error());
    }
    if (auto refused = refuse_start(services, request.stop_on_release)) return std::move(*refused);

    AppResult<ChosenMicrophone> mic = choose_microphone(services, config);
    if (!mic) return tl::unexpected(mic.error());
    if (config.get_bool("mic_warmup_on_record_start", false)) {
        arm_warmup(*services.clock, *services.platform.audio, mic->found, config);
    }
    audio::mute_system_audio(services.mute, *services.platform.system_audio, config);
    audio::pause_media_for_recording(services.media, services.platform, config);
    const InputStreamConfig& stream_config = mic->found.config;
    log::info(kLog, "Starting recording: rate={}, channels={}, device={}", stream_config.sample_rate, stream_config.channels,
              mic->device_name.value_or("default"));
    const bool calibrated =
        audio::seed_levels_from_calibration(*services.calibration, services.recorder.levels(), mic->device_key);

    AppResult<ConsumerInputs> inputs = open_recording(services, *dictation, *mic, calibrated);
    if (!inputs) return tl::unexpected(inputs.error());
    services.keep_warm.stop();
    RecordingTransitions(services.recorder).start(lifecycle, services.clock->now(), dictation);
    // The earlier dictation's text still being typed stops here: its rest
    // goes to the clipboard, and no keys land in the middle of this one.
    text_insertion::stop_running_typing();
    services.recorder.forget_retry();
    audio::play_start_sound(services.cues, config);
    services.events.emit("bv:recording_started", {{"stop_on_release", request.stop_on_release}});

    if (config.get_bool("live_preview_enabled", true) && service::is_local(service) && stream_config.sample_rate != 0) {
        (void)streaming::arm_live_preview(service, inputs->recording, config, services.live_preview);
    }
    std::shared_ptr<Recording> recording = inputs->recording;
    recording->set_consumer(spawn_consumer_loop(services, std::move(*inputs)));
    return RecordingAnswer{RecordingAnswer::Status::Recording};
}

AppResult<RecordingAnswer> stop_recording(Services& services) {
    const auto lifecycle = services.recorder.hold_lifecycle();
    const AudioState state = services.recorder.state();
    if (state.kind != AudioStateKind::Recording) return tl::unexpected(AppError(AppErrorKind::Engine, AppErrorReason::NotRecording, "Not recording"));
    AudioClock& clock = *services.clock;
    const auto elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - state.started_at).count();
    const std::shared_ptr<Recording> recording = recording_of(state);

    if (elapsed_ms < kMinPressMs) {
        undo_mute_and_pause(services);
        discard_recording(clock, recording, "Too-short cancel");
        (void)RecordingTransitions(services.recorder).discard(lifecycle, recording);
        services.events.emit("bv:recording_cancelled", {{"reason", "too_short"}});
        log::debug(kLog, "Recording press too short ({}ms) — treated as cancel", elapsed_ms);
        return RecordingAnswer::cancelled("too_short");
    }

    const SettingsSnapshot config = config_of(state);
    const std::uint64_t extra_setting = config.get_u64("extra_recording_buffer_ms", 200);
    if (extra_setting != 0) {
        const std::uint64_t extra = std::min(extra_setting, kMaxExtraRecordingBufferMs);
        log::debug(kLog, "Extra recording buffer: {}ms", extra);
        clock.sleep_for(std::chrono::milliseconds(extra));
    }
    undo_mute_and_pause(services);
    if (config.get_bool("audio_feedback_stop_enabled", false)) {
        log::debug(kFeedbackLog, "Playing recording stop sound");
        audio::queue_cue_sound(services.cues, audio::Cue::Stop, config);
    }
    const std::uint32_t dropped = recording ? recording->dropped_chunks()->exchange(0) : 0;
    if (recording) recording->stop_signal().publish(true);
    // The consumer loop moves the state only under the lifecycle lock, which
    // this stop holds: the recording is still the state's.
    if (!RecordingTransitions(services.recorder).stop_for_processing(lifecycle, recording)) {
        return tl::unexpected(AppError(AppErrorKind::Engine, AppErrorReason::NotRecording, "Not recording"));
    }
    if (recording && !join_consumer(clock, *recording)) {
        log::warn(kLog, "Audio consumer did not exit within 500ms of cancel — proceeding to drain buffer");
    }
    if (dropped > 0) {
        log::warn(kLog,
                  "Audio capture: dropped {} chunk(s) — consumer stalled beyond {} chunk buffer (review CPU load / "
                  "model auto-load)",
                  dropped, audio::kAudioChunkChannelCapacity);
    }
    return finish_stopped_recording(services, state.dictation, nlohmann::json::object());
}

AppResult<RecordingAnswer> cancel_recording(Services& services) {
    const auto lifecycle = services.recorder.hold_lifecycle();
    if (RecordingTransitions(services.recorder).cancel_processing(lifecycle)) {
        undo_mute_and_pause(services);
        services.recorder.forget_retry();
        services.events.emit("bv:recording_cancelled", {{"reason", "reset"}});
        log::info(kLog, "Processing reset by user");
        return RecordingAnswer::cancelled("reset");
    }
    // Idle, or a run whose task already delivers its text: nothing to cancel.
    const AudioState state = services.recorder.state();
    if (state.kind != AudioStateKind::Recording) return tl::unexpected(AppError(AppErrorKind::Engine, AppErrorReason::NotRecording, "Not recording"));
    undo_mute_and_pause(services);
    discard_recording(*services.clock, recording_of(state), "Cancel");
    (void)RecordingTransitions(services.recorder).discard(lifecycle, recording_of(state));
    services.events.emit("bv:recording_cancelled", nlohmann::json::object());
    log::info(kLog, "Recording cancelled");
    return RecordingAnswer::cancelled();
}

AppResult<RecordingAnswer> retry_transcription(Services& services) {
    const auto lifecycle = services.recorder.hold_lifecycle();
    if (services.recorder.state().kind != AudioStateKind::Idle) {
        return tl::unexpected(
            AppError::engine("Cannot retry while recording or processing").with_code(ErrorCode::Busy));
    }
    const std::optional<RetryAudio> kept = services.recorder.retry_audio();
    if (!kept || !kept->samples)
        return tl::unexpected(AppError::engine("No retry audio available").with_code(ErrorCode::NotFound));
    log::info(kRetryLog, "Retrying transcription: {} samples ({:.1f}s)", kept->samples->size(), kept->duration_secs);
    const std::optional<std::uint64_t> g = RecordingTransitions(services.recorder).begin_reprocessing(lifecycle);
    if (!g) {
        return tl::unexpected(
            AppError::engine("Cannot retry while recording or processing").with_code(ErrorCode::Busy));
    }
    services.events.emit("bv:transcription_started", nlohmann::json::object());
    // A retry is a new request of the user's: the settings as they are now.
    dictation_value::Dictation retried = dictation_starting_now(kept->dictation.target_hwnd);
    retried.generation = *g;
    RetryJob job{std::make_shared<const dictation_value::Dictation>(std::move(retried)), kept->samples, kept->duration_secs};
    finish_retried_dictation(services, std::move(job));
    return RecordingAnswer{RecordingAnswer::Status::Retrying};
}

}  // namespace brimvale::engine::dictation
