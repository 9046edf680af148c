/*
 * Carries one clip from samples to Russian text: features of 64 bands by frames, scores of steps
 * by vocabulary, token ids, then joined and repaired text. transcribe_gigaam copies the slot's
 * model and waits for gigaam_task under a time limit. The task holds the session's lock through
 * both the ONNX run and the decoding. Since it works on its own copy of the model, a load that
 * replaces the slot's model meanwhile does not disturb it.
 */
#include "engine/gigaam/gigaam_transcribe.hpp"

#include "engine/gigaam/gigaam_mel.hpp"
#include "engine/gigaam/gigaam_model.hpp"
#include "engine/gigaam/gigaam_vocab.hpp"
#include "engine/gigaam/homoglyphs.hpp"
#include "engine/inference/onnx_session.hpp"
#include "engine/whisper/whisper_transcribe.hpp"
#include "log/log.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>

namespace brimvale::engine::gigaam {
namespace {

constexpr auto kInferenceTarget = "brimvale_lib::engine::gigaam::inference";
// Three bytes in UTF-8, so it is searched for as a string and not as a single char.
constexpr auto kWordBoundary = "\u2581";
// Dimensions 1 and 2 of the output are read as steps and vocabulary, which needs a rank of at
// least three.
constexpr std::size_t kMinOutputRank = 3;

std::string trim_spaces(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    // Text of nothing but whitespace ends here; substr would throw if given npos as its start.
    if (first == std::string::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

// The search resumes after the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty, since an empty string matches at every position and the loop
// would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
}

AppError failure(std::string text) { return AppError::transcription(std::move(text)); }

recognition_result::TranscriptionResult russian(std::string text) {
    recognition_result::TranscriptionResult r;
    r.text = std::move(text);
    r.language = kGigaamLanguage;
    return r;
}

AppResult<recognition_result::TranscriptionResult> gigaam_task(const LoadedGigaamModel& model,
                                                          const std::vector<float>& samples) {
    // `running` keeps the lock until this function returns. A second recognition on the same
    // session waits up to two seconds and then gets the busy error instead of queueing without
    // limit.
    const auto running = model.session->inference.try_hold_for(kGigaamBusyWait);
    if (!running) {
        return tl::unexpected(failure(
            "GigaAM engine is busy — a previous transcription is still running. Please retry in a moment."));
    }
    auto scores = run_gigaam_model(*model.session->session, samples);
    if (!scores) return tl::unexpected(scores.error());
    // A clip too short for one frame is a success with empty text, not an error.
    if (!*scores) return russian({});
    // The blank index and the vocabulary come from the same model copy, so ids and texts always
    // belong together.
    const auto tokens = ctc_greedy_decode((*scores)->scores, (*scores)->steps, (*scores)->vocab, model.blank_idx);
    return russian(gigaam_tokens_to_text(tokens, *model.vocab));
}

}  // namespace

AppResult<std::optional<GigaamScores>> run_gigaam_model(Ort::Session& session, std::span<const float> samples) {
    GigaamFeatures features = compute_gigaam_features(samples);
    if (features.frames == 0) return std::optional<GigaamScores>{};

    // A batch of one clip. 16000 samples give (16000 - 320) / 160 + 1 = 99 frames, so the shape is
    // {1, 64, 99} and the length input holds 99.
    const std::array<std::int64_t, 3> feature_shape{1, static_cast<std::int64_t>(kMelBands),
                                                    static_cast<std::int64_t>(features.frames)};
    const std::array<std::int64_t, 1> length_shape{1};
    std::array<std::int64_t, 1> length{static_cast<std::int64_t>(features.frames)};
    Ort::Value features_tensor{nullptr};
    if (auto ok = inference::onnx::ort_call([&] { features_tensor = inference::onnx::tensor_f32(features.values, feature_shape); }); !ok) {
        return tl::unexpected(failure(fmt::format("GigaAM features tensor error: {}", ok.error())));
    }
    Ort::Value length_tensor{nullptr};
    if (auto ok = inference::onnx::ort_call([&] { length_tensor = inference::onnx::tensor_i64(length, length_shape); }); !ok) {
        return tl::unexpected(failure(fmt::format("GigaAM lengths tensor error: {}", ok.error())));
    }

    std::vector<std::string> outputs;
    if (auto ok = inference::onnx::ort_call([&] { outputs = inference::onnx::output_names(session); }); !ok) {
        return tl::unexpected(failure(fmt::format("GigaAM ONNX inference failed: {}", ok.error())));
    }
    if (outputs.empty()) return tl::unexpected(failure("GigaAM: no output tensor"));
    // Prefers the output named "log_probs" and otherwise takes the first. output_name points into
    // `outputs`, so that vector must stay unchanged until the run is over.
    const auto named = std::find(outputs.begin(), outputs.end(), "log_probs");
    const char* output_name = named != outputs.end() ? named->c_str() : outputs.front().c_str();

    const inference::onnx::NamedInput inputs[] = {{"features", &features_tensor}, {"feature_lengths", &length_tensor}};
    const char* const wanted[] = {output_name};
    auto ran = inference::onnx::run_session(session, inputs, wanted);
    if (!ran) return tl::unexpected(failure(fmt::format("GigaAM ONNX inference failed: {}", ran.error())));
    if (ran->empty()) return tl::unexpected(failure("GigaAM: no output tensor"));
    auto values = inference::onnx::read_f32(ran->front());
    if (!values) return tl::unexpected(failure(fmt::format("GigaAM: failed to extract output: {}", values.error())));
    if (values->shape.size() < kMinOutputRank) {
        return tl::unexpected(failure(fmt::format("GigaAM: unexpected output shape: {}", values->shape)));
    }
    GigaamScores out;
    // Clamped before the cast, because a negative dimension would turn into a huge unsigned count.
    out.steps = static_cast<std::size_t>(std::max<std::int64_t>(values->shape[1], 0));
    out.vocab = static_cast<std::size_t>(std::max<std::int64_t>(values->shape[2], 0));
    log::debug(kInferenceTarget, "GigaAM output: {} steps x {} vocab", out.steps, out.vocab);
    out.scores = std::move(values->values);
    return std::optional<GigaamScores>{std::move(out)};
}

std::string gigaam_tokens_to_text(const std::vector<DecodedToken>& tokens, const std::vector<std::string>& vocab) {
    std::string text;
    for (const DecodedToken& token : tokens) {
        // The range test has to come first, as it guards both uses of vocab[token.id].
        if (token.id >= vocab.size() || is_special_vocab_token(vocab[token.id])) continue;
        text += vocab[token.id];
    }
    // The marks become spaces before trimming, so the one that opens the first word leaves no
    // leading blank: "▁при", "вет", "▁мир" join to " привет мир" and come out as "привет мир".
    replace_all(text, kWordBoundary, " ");
    return fix_latin_homoglyphs(trim_spaces(text));
}

AppError gigaam_no_model_error() { return AppError::model_load("No GigaAM model loaded"); }

AppResult<recognition_result::TranscriptionResult> transcribe_gigaam(const GigaamSlot& slot,
                                                                std::shared_ptr<const std::vector<float>> samples,
                                                                std::chrono::milliseconds timeout) {
    auto model = slot.model();
    if (!model) return tl::unexpected(gigaam_no_model_error());
    // The lambda owns the model copy and a share of the samples, so neither depends on this
    // function's locals while the task runs.
    auto outcome = whisper::await_inference<AppResult<recognition_result::TranscriptionResult>>(
        [model = std::move(*model), samples] { return gigaam_task(model, *samples); }, timeout);
    // The time-out and the join failure are ruled out before `value` is dereferenced. An error
    // returned by the task itself is inside `value` and passes through unchanged.
    if (outcome.elapsed) {
        // The cast drops fractions, so a limit of 1500 ms is reported as 1s.
        return tl::unexpected(failure(fmt::format("GigaAM inference timed out after {}s",
                                                  std::chrono::duration_cast<std::chrono::seconds>(timeout).count())));
    }
    if (outcome.join_failure) {
        return tl::unexpected(failure(fmt::format("GigaAM inference task panicked: {}", *outcome.join_failure)));
    }
    return std::move(*outcome.value);
}

}  // namespace brimvale::engine::gigaam
