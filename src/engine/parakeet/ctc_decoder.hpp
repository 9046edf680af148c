#pragma once
// CTC decoding for Parakeet: the network runs once over the 80-bin features,
// the best token of each step (ties to the later index) is kept when it is
// neither the blank (1024) nor a repeat of the step before, and the tokenizer
// turns the kept ids into timed pieces by decoding growing prefixes. Each step
// is 0.01 s.

#include "engine/parakeet/model_folder.hpp"
#include "engine/parakeet/timed_items.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <span>
#include <vector>

namespace brimvale::engine::parakeet {

struct CtcItem {
    std::uint32_t token;
    std::size_t start_step;
    std::size_t end_step;

    bool operator==(const CtcItem&) const = default;
};

// The collapsed items of `steps` rows of `vocab` scores.
std::vector<CtcItem> ctc_collapse(std::span<const float> logits, std::size_t steps, std::size_t vocab,
                                  std::uint32_t blank);

// Timed pieces of the items by prefix decoding; the whole-list decode failing
// is a Tokenizer error.
tl::expected<std::vector<TimedItem>, RecognizerError> ctc_timed_pieces(const std::vector<CtcItem>& items,
                                                                       const CtcTokenizer& tokenizer,
                                                                       const FeatureConfig& features);

// `transcribe_ctc`. The model is used exclusively for the call.
tl::expected<RecognitionOutput, RecognizerError> transcribe_ctc(CtcModel& model, std::vector<float> samples,
                                                                TimestampMode mode);

}  // namespace brimvale::engine::parakeet
