#pragma once
// Percentiles of timing lists (the stream probe's step latencies).

#include <cstdint>
#include <vector>

namespace brimvale::engine::diagnostics {

// The element of `sorted` (ascending) at index round((n - 1) * p / 100),
// rounding half away from zero, capped at n - 1; a negative or NaN index
// counts as 0. 0 for an empty list.
std::uint64_t percentile(const std::vector<std::uint64_t>& sorted, double p);

}  // namespace brimvale::engine::diagnostics
