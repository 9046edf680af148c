#pragma once
// Transcription with the recogniser loaded in a ParakeetSlot: TDT or CTC
// decoding grouped into sentences, which become the result's segments.
// Log targets `brimvale_lib::engine::parakeet` and
// `brimvale_lib::engine::parakeet::inference`.

#include "errors/app_error.hpp"
#include "engine/parakeet/parakeet_model.hpp"
#include "engine/recognition_result/transcription_result.hpp"
#include "settings/settings_snapshot.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace brimvale::engine::parakeet {

inline constexpr std::chrono::seconds kParakeetBusyWait{2};
inline constexpr auto kParakeetStage = "Transcribing (Parakeet)";

// `transcribe_language` of `config`, unless empty or "auto" in any case; then
// its `language` (fall-back "ru").
std::string parakeet_language(const SettingsSnapshot& config);

// The blocking task: the recogniser's lock (at most 2 s), the progress events
// 0 and 100, recognition with sentences, the segments.
AppResult<recognition_result::TranscriptionResult> parakeet_transcription_task(const std::string& language,
                                                                          std::shared_ptr<ParakeetRecognizer> recognizer,
                                                                          std::shared_ptr<const std::vector<float>> samples);

// `transcribe_parakeet` with the model in `slot`: ModelLoad "No Parakeet
// model loaded" without a model (parakeet_no_model_error); busy, time-out,
// panic and recognition failures are Transcription. The language is that of
// `config`, the settings of the dictation or request recognised.
AppResult<recognition_result::TranscriptionResult> transcribe_parakeet(
    const ParakeetSlot& slot, std::shared_ptr<const std::vector<float>> samples, const SettingsSnapshot& config,
    std::chrono::milliseconds timeout = std::chrono::seconds{600});

// What a Parakeet recognition answers when there is no model to run: also the
// answer of a model backend that holds no Parakeet slot.
AppError parakeet_no_model_error();

}  // namespace brimvale::engine::parakeet
