// Any bytes as a WAV file held in memory: samples or an error, never a crash.
// Each input resamples with a cache of its own, so that what one input does
// never depends on the converter an earlier one left behind.
#include "engine/audio/resample.hpp"
#include "engine/audio/wav_reader.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    brimvale::engine::audio::ResamplerCache resamplers;
    (void)brimvale::engine::audio::read_wav_bytes(resamplers, std::span<const std::uint8_t>(data, size));
    return 0;
}
