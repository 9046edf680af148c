/*
 * Resamples mono audio block by block with FFTs. Creation sizes the blocks, sets up the FFTW plans
 * and buffers and stores the spectrum of a low-pass filter. Each processing call queues its input,
 * then filters every whole block in the frequency domain, moves the shared bins to the output
 * length and joins the result to the previous block's tail. Queue, tail and work buffers carry
 * over between calls, so a converter serves one stream and its calls must not overlap.
 */
#include "engine/audio/fft_converter.hpp"

#include "engine/fftw_planner.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <numeric>

namespace brimvale::engine::audio {
namespace {

// Pass-band edge as a share of the lower rate's Nyquist frequency: the
// windowed-sinc filter needs room for its transition band below Nyquist.
constexpr double kCutoffShare = 0.95;

// Blackman-Harris window over n taps.
double window(std::size_t k, std::size_t n) {
    // A single tap would divide by n - 1 = 0, so it gets full weight. Otherwise the weight is
    // about 0.00006 at both ends and rises towards 1 in the middle.
    if (n < 2) return 1.0;
    const double x = 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n - 1);
    return 0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x);
}

}  // namespace

struct FftConverter::Plans {
    float* time_in = nullptr;             // 2 * block_in
    fftwf_complex* spectrum_in = nullptr;  // block_in + 1
    fftwf_complex* spectrum_out = nullptr; // block_out + 1
    float* time_out = nullptr;            // 2 * block_out
    fftwf_plan forward = nullptr;
    fftwf_plan inverse = nullptr;
    std::vector<std::complex<float>> filter;  // block_in + 1 bins, scaled for the round trip

    // FFTW allows plan execution on several threads at once but not planning or destruction, so
    // this goes through with_fftw_planner too. Members can still be null when create gave up
    // halfway.
    ~Plans() {
        with_fftw_planner([this] {
            if (forward) fftwf_destroy_plan(forward);
            if (inverse) fftwf_destroy_plan(inverse);
            fftwf_free(time_in);
            fftwf_free(spectrum_in);
            fftwf_free(spectrum_out);
            fftwf_free(time_out);
        });
    }
};

tl::expected<std::unique_ptr<FftConverter>, std::string> FftConverter::create(std::uint32_t input_rate,
                                                                              std::uint32_t output_rate,
                                                                              std::size_t chunk_frames,
                                                                              std::size_t sub_chunks) {
    if (input_rate == 0 || output_rate == 0) return tl::unexpected(std::string("sample rate is zero"));
    if (chunk_frames == 0 || sub_chunks == 0 || sub_chunks > chunk_frames) {
        return tl::unexpected(std::string("invalid chunk size"));
    }
    // One block must hold a whole number of rate units so that block_in and
    // block_out frames span exactly the same time.
    const std::uint32_t g = std::gcd(input_rate, output_rate);
    const std::size_t unit_in = input_rate / g;
    const std::size_t unit_out = output_rate / g;
    const std::size_t wanted = chunk_frames / sub_chunks;
    // Rounded up to whole units. 44100 to 16000 Hz gives g = 100 and units of 441 in and 160 out;
    // 1024 frames in 2 sub-chunks want 512, so 2 units make blocks of 882 in and 320 out, both 20
    // ms.
    const std::size_t units = std::max<std::size_t>(1, (wanted + unit_in - 1) / unit_in);

    std::unique_ptr<FftConverter> c(new FftConverter());
    c->input_rate_ = input_rate;
    c->chunk_frames_ = chunk_frames;
    c->block_in_ = units * unit_in;
    c->block_out_ = units * unit_out;
    // process leaves fewer than block_in_ frames behind and then adds chunk_frames, so the queue
    // does not outgrow this reservation.
    c->pending_.reserve(c->block_in_ + chunk_frames);
    c->overlap_.assign(c->block_out_, 0.0f);

    const std::size_t n_in = c->block_in_;
    const std::size_t n_out = c->block_out_;
    auto plans = std::make_unique<Plans>();
    std::string failure;
    with_fftw_planner([&] {
        plans->time_in = fftwf_alloc_real(2 * n_in);
        plans->spectrum_in = fftwf_alloc_complex(n_in + 1);
        plans->spectrum_out = fftwf_alloc_complex(n_out + 1);
        plans->time_out = fftwf_alloc_real(2 * n_out);
        if (!plans->time_in || !plans->spectrum_in || !plans->spectrum_out || !plans->time_out) {
            failure = "out of memory for FFT buffers";
            return;
        }
        plans->forward = fftwf_plan_dft_r2c_1d(static_cast<int>(2 * n_in), plans->time_in, plans->spectrum_in,
                                               FFTW_ESTIMATE);
        plans->inverse = fftwf_plan_dft_c2r_1d(static_cast<int>(2 * n_out), plans->spectrum_out, plans->time_out,
                                               FFTW_ESTIMATE);
        if (!plans->forward || !plans->inverse) failure = "FFT planning failed";
    });
    if (!failure.empty()) return tl::unexpected(failure);

    // Linear-phase low-pass of n_in taps, unity gain at DC, cut below the
    // lower of the two Nyquist frequencies. Its spectrum carries the
    // 1 / (2 * n_in) that an FFTW round trip leaves to the caller.
    const double cutoff = kCutoffShare * 0.5 * static_cast<double>(std::min(input_rate, output_rate)) /
                          static_cast<double>(input_rate);  // cycles per input sample
    // For 48000 to 16000 Hz the cutoff is 0.95 * 0.5 * 16000 / 48000 = 0.158 cycles per sample,
    // which is 7600 Hz.
    std::vector<double> taps(n_in);
    const double centre = (static_cast<double>(n_in) - 1.0) / 2.0;
    double sum = 0.0;
    for (std::size_t k = 0; k < n_in; ++k) {
        const double t = static_cast<double>(k) - centre;
        // t is exactly 0 only at the middle tap of an odd n_in; 2 * cutoff is the limit there,
        // where the quotient would be 0 / 0.
        const double sinc = t == 0.0 ? 2.0 * cutoff : std::sin(2.0 * std::numbers::pi * cutoff * t) / (std::numbers::pi * t);
        taps[k] = sinc * window(k, n_in);
        sum += taps[k];
    }
    // The zero second half keeps blocks from wrapping round: n_in samples convolved with n_in taps
    // give 2 * n_in - 1 values, which fit a transform of 2 * n_in.
    std::fill(plans->time_in, plans->time_in + 2 * n_in, 0.0f);
    for (std::size_t k = 0; k < n_in; ++k) {
        plans->time_in[k] = static_cast<float>(taps[k] / sum / (2.0 * static_cast<double>(n_in)));
    }
    fftwf_execute(plans->forward);
    plans->filter.resize(n_in + 1);
    for (std::size_t k = 0; k <= n_in; ++k) {
        plans->filter[k] = {plans->spectrum_in[k][0], plans->spectrum_in[k][1]};
    }
    c->plans_ = std::move(plans);
    return c;
}

FftConverter::~FftConverter() = default;

// Both buffers must go, or the end of the old stream would sound in the next one. The plans and
// the filter depend only on the rates and sizes, so they stay.
void FftConverter::reset() {
    pending_.clear();
    std::fill(overlap_.begin(), overlap_.end(), 0.0f);
}

tl::expected<std::size_t, std::string> FftConverter::process(const float* frames, std::size_t count,
                                                              std::vector<float>& out) {
    if (count != chunk_frames_) {
        return tl::unexpected("expected " + std::to_string(chunk_frames_) + " input frames, got " +
                              std::to_string(count));
    }
    pending_.insert(pending_.end(), frames, frames + count);

    Plans& p = *plans_;
    const std::size_t n_in = block_in_;
    const std::size_t n_out = block_out_;
    const std::size_t kept_bins = std::min(n_in, n_out);  // each side's Nyquist bin stays zero
    std::size_t produced = 0;
    std::size_t consumed = 0;
    // A call can yield no block, one or several. With chunks of 1024 and blocks of 882, the first
    // call keeps 142 frames and the second 284; the seventh starts with 1876, makes two blocks and
    // keeps 112.
    while (pending_.size() - consumed >= n_in) {
        std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(consumed), n_in, p.time_in);
        std::fill(p.time_in + n_in, p.time_in + 2 * n_in, 0.0f);
        fftwf_execute(p.forward);
        // Both transforms span the same time, so bin k is the same frequency on either side and
        // moves by index. Every bin is written for each block because FFTW's complex-to-real
        // transform overwrites its input.
        for (std::size_t k = 0; k <= n_out; ++k) {
            if (k < kept_bins) {
                const std::complex<float> x(p.spectrum_in[k][0], p.spectrum_in[k][1]);
                const std::complex<float> y = x * p.filter[k];
                p.spectrum_out[k][0] = y.real();
                p.spectrum_out[k][1] = y.imag();
            } else {
                p.spectrum_out[k][0] = 0.0f;
                p.spectrum_out[k][1] = 0.0f;
            }
        }
        fftwf_execute(p.inverse);
        for (std::size_t i = 0; i < n_out; ++i) {
            out.push_back(p.time_out[i] + overlap_[i]);
            overlap_[i] = p.time_out[n_out + i];
        }
        produced += n_out;
        consumed += n_in;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(consumed));
    return produced;
}

}  // namespace brimvale::engine::audio
