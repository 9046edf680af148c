#pragma once
// Token-and-duration transducer decoding: the encoder runs once over the
// features, then the decoder-joint network predicts, frame by frame, the next
// token (blank = vocab_size - 1, ties to the later index) and how many encoder
// frames to skip; at most 10 tokens are emitted at one frame. Each encoder
// frame is 0.08 s.

#include "engine/parakeet/model_folder.hpp"
#include "engine/parakeet/recognizer_error.hpp"
#include "engine/parakeet/timed_items.hpp"

#include <tl/expected.hpp>

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace brimvale::engine::parakeet {

inline constexpr std::size_t kMaxSymbolsPerFrame = 10;
inline constexpr std::uint32_t kEncoderSubsampling = 8;
inline constexpr float kLastTokenLength = 0.01f;  // seconds after the last emission's start

struct TdtEmission {
    std::size_t token;
    std::size_t frame;

    bool operator==(const TdtEmission&) const = default;
};

// One joint prediction: the flat logits for (frame, last token); the decoder
// state advances only when the caller accepts the token.
struct JointStep {
    // Logits of frame t with the current state and last token.
    std::function<tl::expected<std::vector<float>, RecognizerError>(std::size_t frame, std::size_t last_token)> predict;
    // The predicted token was emitted: take the new state.
    std::function<tl::expected<void, RecognizerError>()> accept;
};

// The greedy loop over `frames` encoder frames.
tl::expected<std::vector<TdtEmission>, RecognizerError> tdt_greedy_decode(std::size_t frames, std::size_t vocab_size,
                                                                          const JointStep& step);

// Timed pieces of the emissions: 0.08 s per frame, each ending where the next
// starts (the last 0.01 s after its start); ids past the vocabulary skipped,
// "▁" as a space, a space before digits that follow a word, and entries in
// angle brackets other than "<unk>" dropped.
std::vector<TimedItem> tdt_timed_pieces(const std::vector<TdtEmission>& emissions,
                                        const std::vector<std::string>& vocab, const FeatureConfig& features);

// `transcribe_tdt`. The model is used exclusively for the call.
tl::expected<RecognitionOutput, RecognizerError> transcribe_tdt(TdtModel& model, std::vector<float> samples,
                                                                TimestampMode mode);

}  // namespace brimvale::engine::parakeet
