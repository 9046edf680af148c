#include "engine/audio/resample.hpp"

#include "engine/audio/fft_converter.hpp"
#include "log.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

namespace brimvale::engine::audio {
namespace {

constexpr auto kLogTarget = "brimvale_lib::engine::audio::resampler";

struct ResamplerCache {
    std::mutex lock;
    std::unique_ptr<FftConverter> converter;  // built for converter->input_rate()
};

// RESAMPLER_CACHE. Its lock is held only to take the converter out or put it
// back, never during a conversion.
ResamplerCache& RESAMPLER_CACHE() {
    static ResamplerCache cache;
    return cache;
}

}  // namespace

tl::expected<std::vector<float>, std::string> resample_to_16k(std::span<const float> samples,
                                                              std::uint32_t source_rate) {
    if (source_rate == kTargetSampleRate) return std::vector<float>(samples.begin(), samples.end());
    if (samples.empty()) return std::vector<float>{};
    if (source_rate == 0) return tl::unexpected(std::string("Source sample rate cannot be zero"));

    std::unique_ptr<FftConverter> converter;
    {
        ResamplerCache& cache = RESAMPLER_CACHE();
        std::lock_guard guard(cache.lock);
        converter = std::move(cache.converter);
        if (converter && converter->input_rate() == source_rate) {
            converter->reset();
        } else {
            converter.reset();
            auto built = FftConverter::create(source_rate, kTargetSampleRate, kResamplerChunkFrames,
                                              kResamplerSubChunks);
            if (!built) return tl::unexpected("Failed to create resampler: " + built.error());
            converter = std::move(*built);
        }
    }

    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(static_cast<double>(samples.size()) * kTargetSampleRate /
                                         static_cast<double>(source_rate)) +
                kResamplerChunkFrames);
    std::array<float, kResamplerChunkFrames> block{};
    for (std::size_t pos = 0; pos < samples.size(); pos += kResamplerChunkFrames) {
        const std::size_t n = std::min(kResamplerChunkFrames, samples.size() - pos);
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(pos), n, block.begin());
        std::fill(block.begin() + static_cast<std::ptrdiff_t>(n), block.end(), 0.0f);
        auto done = converter->process(block.data(), block.size(), out);
        if (!done) log::warn(kLogTarget, "Resample chunk error at pos {}: {}", pos, done.error());
    }

    {
        ResamplerCache& cache = RESAMPLER_CACHE();
        std::lock_guard guard(cache.lock);
        cache.converter = std::move(converter);
    }
    return out;
}

std::optional<std::uint32_t> cached_resampler_rate() {
    ResamplerCache& cache = RESAMPLER_CACHE();
    std::lock_guard guard(cache.lock);
    if (!cache.converter) return std::nullopt;
    return cache.converter->input_rate();
}

void clear_resampler_cache() {
    ResamplerCache& cache = RESAMPLER_CACHE();
    std::lock_guard guard(cache.lock);
    cache.converter.reset();
}

}  // namespace brimvale::engine::audio
