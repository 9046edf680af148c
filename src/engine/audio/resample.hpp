#pragma once
// Conversion of mono recordings and files to the 16 kHz that every recogniser
// takes. A `ResamplerCache` keeps one converter, built for the last source
// rate it converted, between calls, so dictations from the same microphone do
// not rebuild its filter; it is reset before each use, so no audio carries
// over. The program's cache is the one the Program builds and the pipeline's
// services hold (Services::resamplers).
// Log target `brimvale_lib::engine::audio::resampler`.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace brimvale::engine::audio {

class FftConverter;

inline constexpr std::uint32_t kTargetSampleRate = 16000;
// The converter's fixed input size per processing call, and the number of
// FFT blocks it splits that into.
inline constexpr std::size_t kResamplerChunkFrames = 1024;
inline constexpr std::size_t kResamplerSubChunks = 2;

// The converter kept between conversions. Safe from any thread: its lock is
// held only to take the converter out or put it back, never during a
// conversion, so recognitions that resample at the same time each run on a
// converter of their own (the one that finishes last is the one kept).
class ResamplerCache {
public:
    ResamplerCache();
    ~ResamplerCache();
    ResamplerCache(const ResamplerCache&) = delete;
    ResamplerCache& operator=(const ResamplerCache&) = delete;

    // Samples at `source_rate` to 16000 Hz. A 16000 Hz input comes back as an
    // unchanged copy; an empty input gives an empty result at any rate. Fails
    // with "Source sample rate cannot be zero" or "Failed to create
    // resampler: {}". The result is not trimmed: it starts with the
    // converter's delay and ends where the converter's last whole block ended
    // (input that does not fill a last FFT block, at most one block's worth,
    // stays unconverted). A chunk that fails to convert is logged and
    // contributes nothing.
    tl::expected<std::vector<float>, std::string> resample_to_16k(std::span<const float> samples,
                                                                  std::uint32_t source_rate);

    // The source rate of the converter kept, or nothing when none is.
    std::optional<std::uint32_t> cached_resampler_rate() const;

private:
    mutable std::mutex lock_;
    std::unique_ptr<FftConverter> converter_;  // built for converter_->input_rate()
};

}  // namespace brimvale::engine::audio
