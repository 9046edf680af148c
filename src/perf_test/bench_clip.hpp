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

namespace brimvale::perf_test {

// Writes the clip (encoded as a cloud upload is: encode_wav_pcm16) as "bv-bench-<generation>-<random hex>.wav" in `dir`, mode
// 0600; answers its path or the system's error text.
tl::expected<std::filesystem::path, std::string> write_bench_clip(const std::filesystem::path& dir,
                                                                  std::uint64_t generation,
                                                                  std::span<const float> samples);

}  // namespace brimvale::perf_test
