#include "engine/diagnostics/percentile.hpp"

#include <cmath>

namespace brimvale::engine::diagnostics {

std::uint64_t percentile(const std::vector<std::uint64_t>& sorted, double p) {
    if (sorted.empty()) return 0;
    const std::size_t last = sorted.size() - 1;
    const double rank = std::round(double(last) * p / 100.0);
    // Saturating conversion: NaN and negatives to 0, anything past the end to the last.
    std::size_t index = 0;
    if (rank >= double(last)) {
        index = last;
    } else if (rank > 0.0) {
        index = static_cast<std::size_t>(rank);
    }
    return sorted[index];
}

}  // namespace brimvale::engine::diagnostics
