/*
 * Runs one recognition on the model held by a ParakeetSlot and turns the decoder's output into a
 * TranscriptionResult. transcribe_parakeet takes its own copy of the slot's model, settles the
 * language and hands parakeet_transcription_task to await_inference, whose outcome is a time-out,
 * a join failure or a value. The task takes the recogniser's lock before it touches the model,
 * then picks the decoder by the alternative the variant holds. Failures travel back as AppError
 * values.
 */
#include "engine/parakeet/parakeet_transcribe.hpp"

#include "app/app_handle.hpp"
#include "engine/parakeet/ctc_decoder.hpp"
#include "engine/parakeet/tdt_decoder.hpp"
#include "text/unicode_text.hpp"
#include "engine/whisper/whisper_transcribe.hpp"
#include "log/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace brimvale::engine::parakeet {
namespace {

constexpr auto kInferenceTarget = "brimvale_lib::engine::parakeet::inference";

std::string trim(const std::string& s) {
    // Without the early return for an all-blank string, substr would be called with npos as its
    // start and throw.
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

void emit_progress(int percent) {
    try {
        app::emit_event("bv:transcription_progress", {{"stage", kParakeetStage}, {"percent", percent}});
    } catch (...) {
        // A failing emit is ignored.
    }
}

}  // namespace

std::string parakeet_language(const SettingsSnapshot& config) {
    std::string language = config.get_str("transcribe_language", "auto");
    std::string lower = language;
    // std::tolower is undefined for negative values, hence the unsigned char parameter. The
    // lowered copy serves the comparison alone: "AUTO" falls through to `language`, while "De" is
    // returned as "De".
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (language.empty() || lower == "auto") language = config.get_str("language", "ru");
    return language;
}

AppResult<recognition_result::TranscriptionResult> parakeet_transcription_task(const std::string& language,
                                                                          std::shared_ptr<ParakeetRecognizer> recognizer,
                                                                          std::shared_ptr<const std::vector<float>> samples) {
    // The hold stays in `running` until the function returns, so it covers decoding and building
    // the result.
    const auto running = recognizer->inference.try_hold_for(kParakeetBusyWait);
    if (!running) {
        return tl::unexpected(AppError::transcription(
            "Parakeet engine is busy — a previous transcription is still running. Please retry in a moment."));
    }
    recognition_result::TranscriptionResult result;
    result.language = language;
    const std::size_t n = samples->size();
    // Checked after the lock, so empty audio can still be answered with the busy error; otherwise
    // it gives a result with the language set and sends no progress events.
    if (n == 0) {
        log::debug(kInferenceTarget, "Parakeet inference: empty audio, returning empty result");
        return result;
    }
    emit_progress(0);
    log::debug(kInferenceTarget, "Starting Parakeet inference: {} samples ({:.1f}s)", n,
               static_cast<float>(n) / 16000.0f);
    // The samples are shared and const, while the decoders take a vector by value; this copy can
    // be moved into them.
    std::vector<float> copy(samples->begin(), samples->end());
    // The initial error is a placeholder that both branches below overwrite.
    tl::expected<RecognitionOutput, RecognizerError> output = tl::unexpected(RecognizerError::model(""));
    const bool tdt = std::holds_alternative<TdtModel>(recognizer->model);
    if (tdt) {
        output = transcribe_tdt(std::get<TdtModel>(recognizer->model), std::move(copy), kSentenceTimestamps);
    } else {
        output = transcribe_ctc(std::get<CtcModel>(recognizer->model), std::move(copy), kSentenceTimestamps);
    }
    // Returning here skips the 100 event, so a failed run sends 0 and nothing more.
    if (!output) {
        return tl::unexpected(AppError::transcription(fmt::format("Parakeet {} inference failed: {}", tdt ? "TDT" : "CTC",
                                                                  format_recognizer_error(output.error()))));
    }
    emit_progress(100);
    for (const TimedItem& item : output->items) {
        result.segments.push_back({{"text", trim(item.text)},
                                   {"start", static_cast<double>(item.start)},
                                   {"end", static_cast<double>(item.end)}});
    }
    log::info(kInferenceTarget, "Parakeet inference complete: {} segments, {} chars", output->items.size(),
              text::char_count(output->text));
    result.text = trim(output->text);
    return result;
}

AppError parakeet_no_model_error() { return AppError::model_load("No Parakeet model loaded"); }

AppResult<recognition_result::TranscriptionResult> transcribe_parakeet(const ParakeetSlot& slot,
                                                                  std::shared_ptr<const std::vector<float>> samples,
                                                                  const SettingsSnapshot& config,
                                                                  std::chrono::milliseconds timeout) {
    auto model = slot.model();
    if (!model) return tl::unexpected(parakeet_no_model_error());
    const std::string language = parakeet_language(config);
    // The lambda captures the language and both shared pointers by value, so the task does not
    // depend on this frame's locals if the wait ends first.
    auto outcome = whisper::await_inference<AppResult<recognition_result::TranscriptionResult>>(
        [language, recognizer = model->recognizer, samples] {
            return parakeet_transcription_task(language, recognizer, samples);
        },
        timeout);
    // Elapsed and join failure are ruled out before the value is dereferenced. The seconds in the
    // message are whole ones: 1500 ms reads "1s".
    if (outcome.elapsed) {
        return tl::unexpected(AppError::transcription(fmt::format(
            "Parakeet inference timed out after {}s — model may be stuck or audio too long for CPU",
            std::chrono::duration_cast<std::chrono::seconds>(timeout).count())));
    }
    if (outcome.join_failure) {
        return tl::unexpected(
            AppError::transcription(fmt::format("Parakeet inference task panicked: {}", *outcome.join_failure)));
    }
    // The value may itself be an error from the task, such as busy, and is passed on unchanged.
    return std::move(*outcome.value);
}

}  // namespace brimvale::engine::parakeet
