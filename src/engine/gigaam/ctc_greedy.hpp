#pragma once
// Greedy CTC decoding of GigaAM's per-step scores.
// Log target `brimvale_lib::engine::gigaam`.

#include <cstddef>
#include <span>
#include <vector>

namespace brimvale::engine::gigaam {

struct DecodedToken {
    std::size_t id;
    std::size_t step;

    bool operator==(const DecodedToken&) const = default;
};

// The argmax of each of `steps` rows of `vocab` scores (ties keep the lowest
// index, NaN never wins, a row with nothing above -inf gives 0), with blanks
// dropped and a repeat merged unless a blank came between. Scores shorter than
// steps x vocab warn and give no tokens.
std::vector<DecodedToken> ctc_greedy_decode(std::span<const float> scores, std::size_t steps, std::size_t vocab,
                                            std::size_t blank_id);

}  // namespace brimvale::engine::gigaam
