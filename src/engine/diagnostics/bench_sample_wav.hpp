#pragma once
// The built-in benchmark clip: about 11 s of English speech, a 16-bit mono
// 16 kHz WAV file of 352,078 bytes, embedded into the executable at build
// time. The stream probe decodes it when no audio file is given.

#include <cstdint>
#include <span>

namespace brimvale::engine::diagnostics {

inline constexpr std::size_t kBenchSampleWavBytes = 352078;

// The whole WAV file, header included.
std::span<const std::uint8_t> BENCH_SAMPLE_WAV();

}  // namespace brimvale::engine::diagnostics
