#pragma once
// A synchronous sample-rate converter that works in the frequency domain:
// each block of input is low-pass filtered by multiplication with the
// filter's spectrum, its spectrum is cut (or zero-extended) to the output
// rate's length and transformed back, and consecutive blocks are joined by
// overlap-add. It takes a fixed number of input frames per call, buffers what
// does not fill a whole FFT block, and reports how many output frames each
// call produced. Mono only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace brimvale::engine::audio {

class FftConverter {
public:
    // Builds a converter from `input_rate` to `output_rate` that takes exactly
    // `chunk_frames` input frames per `process` call, processed in about
    // `sub_chunks` FFT blocks. Fails with a reason for a zero rate or size.
    static tl::expected<std::unique_ptr<FftConverter>, std::string> create(std::uint32_t input_rate,
                                                                           std::uint32_t output_rate,
                                                                           std::size_t chunk_frames,
                                                                           std::size_t sub_chunks);
    ~FftConverter();
    FftConverter(const FftConverter&) = delete;
    FftConverter& operator=(const FftConverter&) = delete;

    // Converts exactly `chunk_frames` frames and appends the output frames
    // that became ready to `out`; returns their count. Fails (appending
    // nothing) when `frames` does not hold `chunk_frames` frames.
    tl::expected<std::size_t, std::string> process(const float* frames, std::size_t count, std::vector<float>& out);

    // Back to the state right after construction: no buffered input, no
    // overlap tail.
    void reset();

    std::uint32_t input_rate() const { return input_rate_; }
    // Input and output frames of one FFT block.
    std::size_t block_in() const { return block_in_; }
    std::size_t block_out() const { return block_out_; }

private:
    struct Plans;
    FftConverter() = default;

    std::uint32_t input_rate_ = 0;
    std::size_t chunk_frames_ = 0;
    std::size_t block_in_ = 0;
    std::size_t block_out_ = 0;
    std::vector<float> pending_;  // input frames not yet forming a whole block
    std::vector<float> overlap_;  // second half of the previous block's output
    std::unique_ptr<Plans> plans_;
};

}  // namespace brimvale::engine::audio
