#pragma once
// The clip file the device benchmark children read: a 44-byte canonical WAV
// header, then the samples as 16-bit mono PCM at 16 kHz. It is created under
// a name nobody can guess or plant in advance (a random part, O_EXCL and
// O_NOFOLLOW), readable by the user only.

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace brimvale::perf_test {

inline constexpr std::size_t kClipHeaderBytes = 44;

// The whole file: header and samples (each clamped to -1..1, times 32767,
// clamped to the 16-bit range and truncated toward zero).
std::vector<std::uint8_t> encode_bench_clip(std::span<const float> samples);

// Writes the clip as "bv-bench-<generation>-<random hex>.wav" in `dir`, mode
// 0600; answers its path or the system's error text.
tl::expected<std::filesystem::path, std::string> write_bench_clip(const std::filesystem::path& dir,
                                                                  std::uint64_t generation,
                                                                  std::span<const float> samples);

}  // namespace brimvale::perf_test
