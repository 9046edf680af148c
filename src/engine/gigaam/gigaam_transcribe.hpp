#pragma once
// Transcription with the model loaded in a GigaamSlot: log-mel features, one
// ONNX run, greedy CTC decoding, the tokens joined into text and Latin
// look-alike letters repaired. The text is treated as Russian.
// Log targets `brimvale_lib::engine::gigaam` and
// `brimvale_lib::engine::gigaam::inference`.

#include "errors/app_error.hpp"
#include "engine/gigaam/ctc_greedy.hpp"
#include "engine/gigaam/gigaam_model.hpp"
#include "engine/recognition_result/transcription_result.hpp"

#include <onnxruntime_cxx_api.h>

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brimvale::engine::gigaam {

inline constexpr std::chrono::seconds kGigaamBusyWait{2};
inline constexpr auto kGigaamLanguage = "ru";

struct GigaamScores {
    std::vector<float> scores;  // steps rows of vocab scores
    std::size_t steps = 0;
    std::size_t vocab = 0;
};

// Features and one session run. Nothing for fewer than 320 samples (the
// network is not run). Every error is Transcription. Blocking; the caller
// holds the session's inference lock.
AppResult<std::optional<GigaamScores>> run_gigaam_model(Ort::Session& session, std::span<const float> samples);

// The decoded tokens' texts in order (ids past the vocabulary and special
// tokens skipped, "▁" as a space), trimmed and repaired.
std::string gigaam_tokens_to_text(const std::vector<DecodedToken>& tokens, const std::vector<std::string>& vocab);

// `transcribe_gigaam` with the model in `slot`: ModelLoad "No GigaAM model
// loaded" without a model (gigaam_no_model_error); busy, time-out, panic and
// engine failures are Transcription. Blocks the calling task.
AppResult<recognition_result::TranscriptionResult> transcribe_gigaam(
    const GigaamSlot& slot, std::shared_ptr<const std::vector<float>> samples,
    std::chrono::milliseconds timeout = std::chrono::seconds{600});

// What a GigaAM recognition answers when there is no model to run: also the
// answer of a model backend that holds no GigaAM slot.
AppError gigaam_no_model_error();

}  // namespace brimvale::engine::gigaam
