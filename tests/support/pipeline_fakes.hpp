#pragma once
// The dictation pipeline's collaborators for tests: no model is resident in
// the model backend, every recording call does
// what a build without the subsystem around it would do (no benchmark runs,
// no profile is defined, the cues play on an output of their own that no
// test reads), no recording is saved, no
// voice command matches, the LLM step keeps its input text and no program
// is watched. A test that looks at one call replaces it.

#include "engine/dictation/finish_dictation.hpp"
#include "app/events.hpp"
#include "engine/dictation/services.hpp"
#include "platform/sim/sim_audio_output.hpp"
#include "engine/dictation/stage_contexts.hpp"
#include "settings/settings_flags.hpp"
#include "text_insertion/insertion_tracker.hpp"
#include "model_fakes.hpp"
#include "history_fakes.hpp"
#include "recorder_fakes.hpp"

#include <filesystem>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brimvale::testing {

// A model backend whose slots the test fills; every other member is the
// neutral one (nothing installed, every load fails as not built).
class SlotModelBackend final : public engine::residency::ModelBackend {
public:
    std::optional<engine::residency::LoadedModelInfo> loaded_model(engine::inference::EngineKind kind) override {
        std::lock_guard hold(lock_);
        const auto it = slots_.find(kind);
        if (it == slots_.end()) return std::nullopt;
        return it->second;
    }
    void clear_slot(engine::inference::EngineKind kind) override {
        std::lock_guard hold(lock_);
        slots_.erase(kind);
    }
    void put_in_slot(engine::inference::EngineKind kind, std::string id) {
        std::lock_guard hold(lock_);
        slots_[kind] = engine::residency::LoadedModelInfo{std::move(id), {}};
    }

private:
    std::mutex lock_;
    std::map<engine::inference::EngineKind, engine::residency::LoadedModelInfo> slots_;
};

// A model backend with a model in every local engine's slot, so that a
// recording's start finds the model it needs already loaded (and nothing can
// recognise with it: the slots hold no engine). Alive for the whole test
// program.
inline SlotModelBackend& loaded_model_backend() {
    static SlotModelBackend backend;
    static const bool filled = [] {
        backend.put_in_slot(engine::inference::EngineKind::Whisper, "base");
        backend.put_in_slot(engine::inference::EngineKind::Parakeet, "parakeet-tdt-0.6b-v3-int8");
        backend.put_in_slot(engine::inference::EngineKind::GigaAM, "gigaam-v3-int8");
        return true;
    }();
    (void)filled;
    return backend;
}

// A save that keeps nothing: the path is already known to be none.
inline engine::history_save::PendingSave nothing_saved(engine::audio::SharedAudio) {
    std::promise<std::optional<std::filesystem::path>> none;
    none.set_value(std::nullopt);
    return none.get_future().share();
}

// No voice-command module: nothing matches, nothing is audited.
class NoVoiceCommands final : public engine::voice_commands::VoiceCommandMatcher {
public:
    engine::voice_commands::VoiceCommandMatch match(std::string_view, std::string_view,
                                                    const SettingsSnapshot&) override {
        return {};
    }
    void write_audit(const engine::voice_commands::audit_log::VoiceAuditEvent&) override {}
};

// No LLM module: every request fails, so the step keeps its input text.
class NoLlm final : public engine::llm_step::LlmPostProcessor {
public:
    void postprocess_text(engine::llm_step::LlmRequest, engine::llm_step::LlmDone done) override {
        done(tl::unexpected(AppError::engine("LLM post-processing is not part of this build")));
    }
};

// The insertion module's trigger over `platform`, `tracker` and `hotkeys`,
// with `cue` as its error cue (none by default).
inline std::shared_ptr<engine::delivery::TypingInserter> typing_inserter(
    platform::Platform& platform, text_insertion::InsertionTracker& tracker, hotkeys::HotkeyState& hotkeys,
    text_insertion::ErrorCuePlayer cue = [](const std::string&, std::uint64_t, const std::string&) {}) {
    return std::make_shared<engine::delivery::TypingInserter>(platform, tracker, hotkeys, std::move(cue));
}

// A dictation over the settings now, for `target` (nothing: none named).
inline dictation_value::Dictation dictation_now(std::optional<std::int64_t> target = std::nullopt) {
    return dictation_value::Dictation{.config = SettingsSnapshot::current(), .target_hwnd = target};
}

// One insertion a RecordingInserter was handed: the request's fields and the
// target window of the dictation it was handed with.
struct RecordedInsertion {
    std::string text;
    std::string insert_method;
    std::optional<std::int64_t> target_hwnd;
    bool partial = false;
    SettingsSnapshot config;
};

// Keeps every insertion it is handed instead of typing it; safe from any
// thread.
class RecordingInserter final : public engine::delivery::Inserter {
public:
    void insert(const dictation_value::Dictation& dictation, engine::delivery::InsertionRequest request) override {
        std::lock_guard guard(lock_);
        requests_.push_back({std::move(request.text), std::move(request.insert_method), dictation.target_hwnd,
                             request.is_partial, request.config.value_or(SettingsSnapshot{})});
    }
    std::vector<RecordedInsertion> requests() const {
        std::lock_guard guard(lock_);
        return requests_;
    }

private:
    mutable std::mutex lock_;
    std::vector<RecordedInsertion> requests_;
};

// Delivery with the modules above; insertion is the insertion module's
// trigger over `platform`, `tracker` and `hotkeys`, with no error cue.
inline engine::delivery::DeliveryServices neutral_delivery_services(platform::Platform& platform,
                                                                    text_insertion::InsertionTracker& tracker,
                                                                    hotkeys::HotkeyState& hotkeys) {
    return {
        .voice_commands = std::make_shared<NoVoiceCommands>(),
        .llm = std::make_shared<NoLlm>(),
        .watched_process_running = [] { return false; },
        .typing_held = [] { return settings_cache::wizard_active() || settings_cache::e2e_mode(); },
        .insertion = typing_inserter(platform, tracker, hotkeys),
    };
}

// The values run() owns for the pipeline beside the recorder, the backend
// and the database, fresh for each test: a test (or fixture) that builds
// services keeps one, declared before them, for as long as their tasks run.
struct PipelineValues {
    text_insertion::MachineInsertionClock insertion_clock;
    ShellEvents insertion_events;
    text_insertion::InsertionTracker insertion_tracker{insertion_clock, insertion_events};
    engine::delivery::LastTranscript last_transcript;
    engine::audio::KeepWarm keep_warm;
    engine::audio::ResamplerCache resamplers;
    engine::llm_step::LlmCancel llm_cancel;
    engine::api_engines::llm::LocalLlm local_llm{llm_cancel};
    hotkeys::HotkeyState hotkeys;
    // Events reach the installed shell, where a test's event tap reads them.
    ShellEvents events;
    engine::profiles::ProfileOverlay profiles;
    engine::audio::SystemMute mute;
    engine::audio::MediaPause media;
    platform::sim::SimAudioOutput cue_output;
    engine::audio::FeedbackPlayer cues{cue_output};
    runtime::BenchState bench;
};

// The collaborators over `values`, `recorder` (the test program's by default),
// `models` (nothing loaded by default) and `history_db` (the process's by
// default, which history::init_history_db fills), `platform` (the one
// installed when the value is built, by default), `clock` (the machine's
// by default) and `retry_clock` (the machine's by default), with the neutral calls
// above and every optional member empty.
inline engine::dictation::Services neutral_pipeline_services(
    PipelineValues& values, engine::audio::Recorder& recorder = engine::audio::recorder(),
    engine::residency::ModelBackend& models = neutral_model_backend(),
    engine::history::HistoryDb& history_db = engine::history::history_db(),
    platform::Platform& platform = platform::current_platform(),
    std::shared_ptr<engine::audio::AudioClock> clock = std::make_shared<engine::audio::SystemAudioClock>(),
    std::shared_ptr<engine::http::RetryClock> retry_clock =
        std::make_shared<engine::http::SystemRetryClock>()) {
    return {
        .recorder = recorder,
        .platform = platform,
        .model_backend = models,
        .history_db = history_db,
        .clock = clock,
        .retry_clock = std::move(retry_clock),
        .calibration = std::make_shared<engine::audio::CalibrationCache>(),
        .insertion_tracker = values.insertion_tracker,
        .last_transcript = values.last_transcript,
        .keep_warm = values.keep_warm,
        .resamplers = values.resamplers,
        .llm_cancel = values.llm_cancel,
        .local_llm = values.local_llm,
        .hotkeys = values.hotkeys,
        .events = values.events,
        .profiles = values.profiles,
        .mute = values.mute,
        .media = values.media,
        .cues = values.cues,
        .bench = values.bench,
        .live_preview = engine::streaming::default_preview_services(models, recorder, clock, values.resamplers),
        .start_save = nothing_saved,
        .recognisers = engine::transcription::local_recognisers(models),
        .delivery = neutral_delivery_services(platform, values.insertion_tracker, values.hotkeys),
    };
}

}  // namespace brimvale::testing
