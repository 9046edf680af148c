#pragma once
// Delivery of one dictation: turns a recogniser's result (or its error) into
// the final text through the clean-up steps, the voice-command gate, the
// silence rule and the optional LLM step; announces it with
// `bv:transcription_completed` (or `bv:transcription_error`), records it as
// the last transcript (LastTranscript, the Program's one, which the
// interface, the tray and the repeat-last hotkey read) and hands it to the
// insertion task. Exactly
// one of those two events is emitted per call.
//
// The voice-command module, the LLM module and the insertion are reached
// through DeliveryServices (handed in the DeliveryContext), so that delivery
// works (and is tested) before and independently of them.
// Log target `brimvale_lib::engine::audio::transcription_pipeline`; the
// insertion hand-over logs as `brimvale_lib::text_insertion::trigger`.

#include "errors/app_error.hpp"
#include "app/events.hpp"
#include "dictation_value/dictation.hpp"
#include "engine/llm_step/llm_step.hpp"
#include "engine/recognition_result/transcription_result.hpp"
#include "engine/voice_commands/dictation_gate.hpp"
#include "required_call.hpp"
#include "text_insertion/insertion_tracker.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brimvale::platform {
struct Platform;
}  // namespace brimvale::platform
namespace brimvale::hotkeys {
class HotkeyState;
}  // namespace brimvale::hotkeys

namespace brimvale::engine::delivery {

using recognition_result::TranscriptionResult;

// The silence rule: a dictation is spoken silence when the first segment's
// no-speech probability is above this (strictly, compared as f32), the text
// has at most kSilenceMaxWords words and the result at most
// kSilenceMaxSegments segments.
inline constexpr float kSilenceNoSpeechProb = 0.85f;
inline constexpr std::uint64_t kSilenceMaxWords = 6;
inline constexpr std::size_t kSilenceMaxSegments = 1;

// The operation labels printed in delivery's log lines.
inline constexpr std::string_view kTranscriptionLabel = "Transcription";
inline constexpr std::string_view kRetryLabel = "Retry transcription";
inline constexpr std::string_view kRetranscriptionLabel = "Re-transcription";

enum class DeliveryKind {
    Delivered,  // a text was produced and announced
    Consumed,   // a voice command took the dictation
    Silence,    // rejected as spoken silence
    Failed,     // recognition failed
};

// What delivery ended with; the history save reads it.
struct DeliveryOutcome {
    DeliveryKind kind = DeliveryKind::Failed;
    // Delivered only: the final text and, only when the LLM step changed the
    // text, the text before it with the LLM's mode, provider and model.
    std::string text;
    std::optional<std::string> raw_text;
    std::optional<std::string> llm_mode;
    std::optional<std::string> llm_provider;
    std::optional<std::string> llm_model;
};

using text_insertion::InsertionRequest;

// Where a delivered text is typed: starts the insertion of `request` into
// `dictation`'s target window (nothing: the focused one) and returns without
// waiting for it; the insertion reports its own outcome. Delivery's requests
// carry the dictation's settings and no error cue: the inserter brings its own.
class Inserter {
public:
    virtual ~Inserter() = default;
    virtual void insert(const dictation_value::Dictation& dictation, InsertionRequest request) = 0;
};

// The insertion module's trigger (text_insertion::spawn_insertion): types
// into `platform`'s windows, corrects against and is counted on `tracker`,
// leaves down the modifiers `hotkeys`' push-to-talk recording holds, and
// plays `play_error_cue` when a final text could not be inserted. Each
// member outlives the inserter.
class TypingInserter final : public Inserter {
public:
    TypingInserter(platform::Platform& platform, text_insertion::InsertionTracker& tracker,
                   hotkeys::HotkeyState& hotkeys, text_insertion::ErrorCuePlayer play_error_cue);
    void insert(const dictation_value::Dictation& dictation, InsertionRequest request) override;

private:
    platform::Platform& platform_;
    text_insertion::InsertionTracker& tracker_;
    hotkeys::HotkeyState& hotkeys_;
    text_insertion::ErrorCuePlayer play_error_cue_;
};

// What delivery needs of the modules built elsewhere; every member required.
struct DeliveryServices {
    // The voice-command module's matcher.
    RequiredShared<voice_commands::VoiceCommandMatcher> voice_commands;
    // `postprocess_text` of the LLM module.
    RequiredShared<llm_step::LlmPostProcessor> llm;
    // desktop::process_monitor_target_running().
    RequiredCall<bool()> watched_process_running;
    // True while delivered texts are announced but not typed: the set-up
    // wizard runs (settings_cache::wizard_active()) or the run is automated
    // (settings_cache::e2e_mode()). Asked as each text is delivered.
    RequiredCall<bool()> typing_held;
    // Where the final text is typed: a TypingInserter in the program.
    RequiredShared<Inserter> insertion;
};

// The text of the last delivered dictation, stamped with the time it was
// recorded. Safe from any thread.
class LastTranscript {
public:
    // Replaces the record with (text, now) unless it holds a later time.
    // `now_ms`: milliseconds since the Unix epoch (0 before 1970).
    void record(std::string_view text);
    void record(std::string_view text, std::uint64_t now_ms);
    // A copy of the text, or nothing before the first one.
    std::optional<std::string> get() const;

private:
    struct Entry {
        std::string text;
        std::uint64_t time_ms = 0;
    };
    mutable std::mutex lock_;
    std::optional<Entry> last_;
};

// What delivery works with besides the dictation, each member outliving the
// delivery: the modules above; the platform the target window's title is
// read through; the hotkeys' state (the last target window of a dictation
// without one); the LLM step's cancel flag; the last transcript delivery
// records; and where its events go.
struct DeliveryContext {
    const DeliveryServices& modules;
    platform::Platform& platform;
    hotkeys::HotkeyState& hotkeys;
    llm_step::LlmCancel& llm_cancel;
    LastTranscript& last_transcript;
    Events& events;
};

// The first segment's "no_speech_prob" for the services that report
// a meaningful one ("whisper-cpp", "openai"); nothing otherwise, and nothing
// when the first segment is not an object holding a number there.
std::optional<float> no_speech_probability(service::Service service, const nlohmann::json& segments);

// The silence rule (see the constants above).
bool is_spoken_silence(std::optional<float> no_speech_prob, std::string_view text, std::size_t segment_count);

// The payload of a delivered `bv:transcription_completed`.
nlohmann::json completed_payload(std::string_view text, const TranscriptionResult& result, float duration,
                                 bool auto_insert, std::optional<std::int64_t> target_hwnd);

// The insertion decision for a delivered `text`: nothing when `typing_held`
// (see DeliveryServices), when the `auto_insert` setting is false or when
// `text` is empty; otherwise the request to hand to the insertion. The
// settings are read from `config`.
std::optional<InsertionRequest> insertion_request_for(std::string_view text, const SettingsSnapshot& config,
                                                      bool typing_held);

// Delivers one dictation in the calling task (it blocks while the LLM step
// runs), with the modules and values of `context`. Reads every setting from
// the dictation's snapshot (whether typing is held comes from the modules) and types into its target window (nothing: the
// focused one). Leaves the recorder's retry entry to the task that owns the
// dictation, which keeps it only after a failed recognition. Never fails:
// the outcome says what happened.
DeliveryOutcome deliver(const DeliveryContext& context, const dictation_value::Dictation& dictation,
                        const AppResult<TranscriptionResult>& result, std::string_view operation_label,
                        float duration);

}  // namespace brimvale::engine::delivery
