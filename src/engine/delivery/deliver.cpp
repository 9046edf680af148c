/*
 * Turns the result of a recognition into the text that is announced and inserted. deliver passes
 * the text through a fixed series of steps, in which each one works on what the one before left. A
 * failed recognition, a voice command or silence ends the series early with a single event, and
 * then nothing is recorded or inserted. Otherwise the final text is recorded as the last
 * transcript, announced, and handed to the inserter if the settings allow it. LastTranscript has
 * its own lock, so deliveries that overlap can share it.
 */
#include "engine/delivery/deliver.hpp"

#include "engine/hallucination_filter/hallucination_filter.hpp"
#include "text/unicode_text.hpp"
#include "engine/word_correction/word_correction.hpp"
#include "hotkeys/hotkey_state.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"
#include "settings/settings_flags.hpp"
#include "text_insertion/insertion_tracker.hpp"

#include <chrono>
#include <cmath>
#include <utility>

namespace brimvale::engine::delivery {
namespace {

constexpr auto kLogTarget = "brimvale_lib::engine::audio::transcription_pipeline";
constexpr auto kInsertLogTarget = "brimvale_lib::text_insertion::trigger";

// Words as the history's statistics count them.
std::uint64_t word_count(std::string_view text) { return text::split_words(text).size(); }

std::uint64_t epoch_millis_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives 0; a plain cast would wrap to a huge time, and LastTranscript
    // would then refuse later texts as older.
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// The title of the dictation's own target window, so that a dictation
// started meanwhile (which moves the last target) cannot change the window a
// voice command's program filter sees. A dictation without a target (one
// started from the interface) reads the last target window of `hotkeys`.
std::string platform_target_title(platform::WindowSystem& windows, const hotkeys::HotkeyState& hotkeys,
                                  std::optional<std::int64_t> target_hwnd) {
    // Only a missing target falls back to the last one. A target of 0 is kept as it is and ends in
    // an empty title.
    const std::optional<std::int64_t> hwnd = target_hwnd ? target_hwnd : hotkeys.last_target_hwnd();
    if (!hwnd || *hwnd == 0) return {};
    auto info = windows.window_info(static_cast<platform::WindowId>(*hwnd));
    return info ? info->title : std::string();
}

void emit(Events& events, const std::string& event, const nlohmann::json& payload) {
    // A failed emission never fails the delivery.
    try {
        events.emit(event, payload);
    } catch (...) {
    }
}

// Goes out under the same event name as a finished text, so `cancelled` is what tells a listener
// the two apart.
nlohmann::json cancelled_payload(std::string_view reason) {
    return {{"text", ""}, {"cancelled", true}, {"reason", reason}};
}

}  // namespace

// The probability of the first segment, for the two services named here; with others the result is
// empty, so the silence rule cannot apply. The shape of the JSON is checked step by step because
// reading a number from another type would throw. Segments with 0.9 and then 0.1 give 0.9.
std::optional<float> no_speech_probability(service::Service service, const nlohmann::json& segments) {
    if (service != service::Service::WhisperCpp && service != service::Service::OpenAI) return std::nullopt;
    if (!segments.is_array() || segments.empty()) return std::nullopt;
    const auto& first = segments.front();
    if (!first.is_object()) return std::nullopt;
    const auto p = first.find("no_speech_prob");
    if (p == first.end() || !p->is_number()) return std::nullopt;
    return static_cast<float>(p->get<double>());
}

// Decides whether a text is to be inserted at all: not while typing is held, not with
// `auto_insert` off, and not when the text is empty. The request gets its own string because
// `text` is only a view of the caller's.
std::optional<InsertionRequest> insertion_request_for(std::string_view text, const SettingsSnapshot& config,
                                                      bool typing_held) {
    if (typing_held) return std::nullopt;
    if (!config.get_bool("auto_insert", true) || text.empty()) return std::nullopt;

    std::string method = config.get_str("insert_method", "auto");
    log::debug(kInsertLogTarget, "Transcription insert_method from settings: '{}'", method);

    InsertionRequest request;
    request.text = std::string(text);
    request.insert_method = std::move(method);
    request.config = config;
    return request;
}

// A high probability alone is not enough: the text must also be short and come in few segments, so
// longer speech that scores badly is kept. A missing probability, or one exactly at the threshold,
// is not silence.
bool is_spoken_silence(std::optional<float> no_speech_prob, std::string_view text, std::size_t segment_count) {
    return no_speech_prob && *no_speech_prob > kSilenceNoSpeechProb && word_count(text) <= kSilenceMaxWords &&
           segment_count <= kSilenceMaxSegments;
}

nlohmann::json completed_payload(std::string_view text, const TranscriptionResult& result, float duration,
                                 bool auto_insert, std::optional<std::int64_t> target_hwnd) {
    // JSON has no NaN or infinity, so such a duration is sent as null, as is a missing target. A
    // target of 0 is sent as 0, although the inserter treats it as no target.
    return {{"text", text},
            {"language", result.language},
            {"duration", std::isfinite(duration) ? nlohmann::json(duration) : nlohmann::json(nullptr)},
            {"segments", result.segments},
            {"auto_insert", auto_insert},
            {"target_hwnd", target_hwnd ? nlohmann::json(*target_hwnd) : nlohmann::json(nullptr)}};
}

TypingInserter::TypingInserter(platform::Platform& platform, text_insertion::InsertionTracker& tracker,
                               hotkeys::HotkeyState& hotkeys, text_insertion::ErrorCuePlayer play_error_cue)
    : platform_(platform), tracker_(tracker), hotkeys_(hotkeys), play_error_cue_(std::move(play_error_cue)) {}

void TypingInserter::insert(const dictation_value::Dictation& dictation, InsertionRequest request) {
    std::optional<text_insertion::WindowId> target;
    if (dictation.target_hwnd && *dictation.target_hwnd != 0) {
        target = static_cast<text_insertion::WindowId>(*dictation.target_hwnd);
    }
    // Copied, not moved, because the inserter needs the cue again for its next request.
    request.play_error_cue = play_error_cue_;
    text_insertion::spawn_insertion(platform_, tracker_, hotkeys_, target, std::move(request));
}

// Runs one delivery from start to end and reports how it ended. The settings and the target window
// come from the dictation, so every step works from the same ones. The voice command matcher, the
// LLM service and the inserter are dereferenced without a test, so the context must provide them.
DeliveryOutcome deliver(const DeliveryContext& context, const dictation_value::Dictation& dictation,
                        const AppResult<TranscriptionResult>& result, std::string_view operation_label,
                        float duration) {
    const DeliveryServices& services = context.modules;
    const SettingsSnapshot& config = dictation.config;
    const std::optional<std::int64_t> target_hwnd = dictation.target_hwnd;

    if (!result) {
        const std::string error = result.error().display();
        log::warn(kLogTarget, "{} failed: {}", operation_label, error);
        emit(context.events, "bv:transcription_error", result.error().fields());
        return {DeliveryKind::Failed};
    }
    const TranscriptionResult& recognised = *result;
    // Anything but an array counts as no segments, since size() of a JSON object would give the
    // number of its members.
    const std::size_t segment_count = recognised.segments.is_array() ? recognised.segments.size() : 0;

    // Hallucination filter.
    std::string text;
    if (config.get_bool("hallucination_filter_enabled", true)) {
        text = hallucination_filter::filter_hallucinations(recognised.text);
        if (text != recognised.text) {
            log::info(kLogTarget, "Hallucination filter: {} chars -> {} chars", text::char_count(recognised.text),
                      text::char_count(text));
        }
    } else {
        text = recognised.text;
    }

    // Custom words, fillers.
    const word_correction::TextCleanupSettings cleanup = word_correction::read_text_cleanup_settings(config);
    // Done before the voice commands and the silence rule, so commands are matched against
    // corrected words and a removed filler does not count towards the word limit.
    text = word_correction::apply_custom_word_correction(text, cleanup);
    text = word_correction::remove_fillers(text, recognised.language, cleanup);

    // No-speech probability.
    const std::optional<float> no_speech =
        no_speech_probability(dictation.service(), recognised.segments);

    // Voice commands.
    {
        voice_commands::VoiceCommandMatcher& matcher = *services.voice_commands;
        // Passed as a callable, so the window is looked up when the title is asked for and not
        // before. It holds references to the window system and the hotkey state, which must
        // outlive it.
        const voice_commands::TargetTitleReader title([&windows = *context.platform.windows, &hotkeys = context.hotkeys,
                                                       target_hwnd] {
            return platform_target_title(windows, hotkeys, target_hwnd);
        });
        // Comes before the silence rule, which could otherwise drop a short command with a high
        // no-speech probability, and before the replacements, which could change its words.
        const auto decision = voice_commands::run_voice_command_gate({text, recognised.language, no_speech},
                                                                     voice_commands::read_voice_command_gate_settings(config),
                                                                     matcher, title);
        if (decision == voice_commands::GateDecision::Consumed) {
            log::info(kLogTarget, "{} short-circuited by voice command", operation_label);
            emit(context.events, "bv:transcription_completed", cancelled_payload("voice_command"));
            return {DeliveryKind::Consumed};
        }
    }

    // Silence rule.
    if (is_spoken_silence(no_speech, text, segment_count)) {
        // Reading `*no_speech` is valid here because is_spoken_silence is false without a value.
        log::info(kLogTarget, "{} rejected as silence (no_speech_prob={:.2f} > {}, {} words)", operation_label,
                  *no_speech, kSilenceNoSpeechProb, word_count(text));
        emit(context.events, "bv:transcription_completed", cancelled_payload("silence"));
        return {DeliveryKind::Silence};
    }

    // Replacements, spoken punctuation, capitalisation.
    text = word_correction::apply_text_replacements(text, cleanup);
    text = word_correction::apply_voice_punctuation(text, recognised.language, cleanup);
    // Last of the three, so it works on the marks that spoken punctuation has put in.
    text = word_correction::apply_capitalization(text, recognised.language, cleanup);

    // LLM step.
    const llm_step::LlmStepContext llm{*services.llm, context.llm_cancel, context.events, services.watched_process_running()};
    llm_step::LlmStepResult final_text = llm_step::run_llm_step(llm, dictation, text, recognised.language);

    // Only the length of the dictated text goes to the log.
    log::info(kLogTarget, "{} complete: {} chars", operation_label, text::char_count(final_text.text));
    // Recorded before the event goes out, so a listener that asks for the last transcript in
    // response does not get the previous one.
    context.last_transcript.record(final_text.text);

    // Announce.
    const nlohmann::json payload = completed_payload(final_text.text, recognised, duration,
                                                     config.get_bool("auto_insert", true), target_hwnd);
    // `auto_insert` in the payload is the setting, not the outcome: while typing is held it can be
    // true although nothing is inserted.
    emit(context.events, "bv:transcription_completed", payload);

    // Insertion.
    if (auto request = insertion_request_for(final_text.text, config, services.typing_held())) {
        services.insertion->insert(dictation, std::move(*request));
    }

    DeliveryOutcome outcome{DeliveryKind::Delivered};
    // The strings are moved only now, because the record, the event and the insertion above all
    // read the final text.
    outcome.text = std::move(final_text.text);
    outcome.raw_text = std::move(final_text.raw_text);
    outcome.llm_mode = std::move(final_text.llm_mode);
    outcome.llm_provider = std::move(final_text.llm_provider);
    outcome.llm_model = std::move(final_text.llm_model);
    return outcome;
}

void LastTranscript::record(std::string_view text) { record(text, epoch_millis_now()); }

// Keeps the newest text by time, not by order of arrival, since overlapping deliveries take their
// time before they get the lock. With 1000 stored, a text from 990 is dropped, while one from 1000
// or 1001 replaces it.
void LastTranscript::record(std::string_view text, std::uint64_t now_ms) {
    std::lock_guard hold(lock_);
    if (!last_ || now_ms >= last_->time_ms) last_ = Entry{std::string(text), now_ms};
}

std::optional<std::string> LastTranscript::get() const {
    std::lock_guard hold(lock_);
    if (!last_) return std::nullopt;
    // The copy is made while the lock is held, so a later record cannot change what the caller
    // got.
    return last_->text;
}

}  // namespace brimvale::engine::delivery
