#pragma once
// A byte count as people read it: decimal units, one decimal place.

#include <cstdint>
#include <string>

namespace brimvale::engine::models {

// "0 B", "999 B", "75 MB", "3.1 GB": units of 1000 (B, KB, MB, GB, TB, PB,
// EB), one decimal, a trailing ".0" dropped.
std::string format_size(std::uint64_t bytes);

}  // namespace brimvale::engine::models
