/*
 * Converts audio by pushing it through an FFT converter in blocks of one fixed size and collecting
 * the output in a single vector. Each conversion takes the kept converter out of the shared slot,
 * or builds one when the rate differs, and stores it again at the end. In between the slot is
 * empty, unless another call has stored its own converter there.
 */
#include "engine/audio/resample.hpp"

#include "engine/audio/fft_converter.hpp"
#include "log/log.hpp"

#include <algorithm>
#include <array>

namespace brimvale::engine::audio {
namespace {

constexpr auto kLogTarget = "brimvale_lib::engine::audio::resampler";

}  // namespace

ResamplerCache::ResamplerCache() = default;
ResamplerCache::~ResamplerCache() = default;

tl::expected<std::vector<float>, std::string> ResamplerCache::resample_to_16k(std::span<const float> samples,
                                                                              std::uint32_t source_rate) {
    if (source_rate == kTargetSampleRate) return std::vector<float>(samples.begin(), samples.end());
    if (samples.empty()) return std::vector<float>{};
    // Tested after the empty input, so no samples at rate 0 still succeed; below this line the
    // rate is a divisor.
    if (source_rate == 0) return tl::unexpected(std::string("Source sample rate cannot be zero"));

    std::unique_ptr<FftConverter> converter;
    {
        std::lock_guard guard(lock_);
        converter = std::move(converter_);
        if (converter && converter->input_rate() == source_rate) {
            converter->reset();
        } else {
            converter.reset();
            auto built = FftConverter::create(source_rate, kTargetSampleRate, kResamplerChunkFrames,
                                              kResamplerSubChunks);
            // The old converter has already left the slot, so a failed build leaves none kept.
            if (!built) return tl::unexpected("Failed to create resampler: " + built.error());
            converter = std::move(*built);
        }
    }

    std::vector<float> out;
    // For example, 48000 samples at 48000 Hz reserve 16000 + 1024 = 17024 floats.
    out.reserve(static_cast<std::size_t>(static_cast<double>(samples.size()) * kTargetSampleRate /
                                         static_cast<double>(source_rate)) +
                kResamplerChunkFrames);
    std::array<float, kResamplerChunkFrames> block{};
    for (std::size_t pos = 0; pos < samples.size(); pos += kResamplerChunkFrames) {
        const std::size_t n = std::min(kResamplerChunkFrames, samples.size() - pos);
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(pos), n, block.begin());
        // A full block is processed each time: 2500 samples make blocks of 1024, 1024 and 452, and
        // without the 572 zeros the last one would repeat samples of the block before.
        std::fill(block.begin() + static_cast<std::ptrdiff_t>(n), block.end(), 0.0f);
        auto done = converter->process(block.data(), block.size(), out);
        if (!done) log::warn(kLogTarget, "Resample chunk error at pos {}: {}", pos, done.error());
    }

    {
        std::lock_guard guard(lock_);
        converter_ = std::move(converter);
    }
    return out;
}

std::optional<std::uint32_t> ResamplerCache::cached_resampler_rate() const {
    std::lock_guard guard(lock_);
    if (!converter_) return std::nullopt;
    return converter_->input_rate();
}

}  // namespace brimvale::engine::audio
