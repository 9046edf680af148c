/*
 * Reduces a flat, row-by-row score array to tokens, each with the step at which it first appeared.
 * One pass takes the best index of every row and needs only the last emitted id as state.
 */
#include "engine/gigaam/ctc_greedy.hpp"

#include "log/log.hpp"

#include <limits>
#include <optional>

namespace brimvale::engine::gigaam {
namespace {

constexpr auto kLogTarget = "brimvale_lib::engine::gigaam";

std::size_t argmax(const float* row, std::size_t n) {
    std::size_t best = 0;
    float best_score = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < n; ++i) {
        // A NaN compares false and so never wins; equal scores keep the first.
        if (row[i] > best_score) {
            best_score = row[i];
            best = i;
        }
    }
    return best;
}

}  // namespace

std::vector<DecodedToken> ctc_greedy_decode(std::span<const float> scores, std::size_t steps, std::size_t vocab,
                                            std::size_t blank_id) {
    std::vector<DecodedToken> tokens;
    // Checked before any row pointer is formed, so argmax cannot read past the span. Surplus
    // scores are ignored.
    if (scores.size() < steps * vocab) {
        log::warn(kLogTarget,
                  "CTC: logits len {} < expected {} (time_steps={} * vocab_size={}); ONNX shape mismatch",
                  scores.size(), steps * vocab, steps, vocab);
        return tokens;
    }
    if (vocab == 0) return tokens;
    // Empty at the start and after a blank, so it equals no id. With blank 0, best ids 5 5 0 5 7
    // give 5 at step 0, 5 at step 3 and 7 at step 4.
    std::optional<std::size_t> previous;
    for (std::size_t t = 0; t < steps; ++t) {
        const std::size_t id = argmax(scores.data() + t * vocab, vocab);
        if (id == blank_id) {
            previous.reset();
            continue;
        }
        if (previous == id) continue;
        tokens.push_back({id, t});
        previous = id;
    }
    return tokens;
}

}  // namespace brimvale::engine::gigaam
