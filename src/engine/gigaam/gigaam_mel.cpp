/*
 * Turns audio samples into log-mel features: each overlapping frame is windowed, transformed by
 * FFTW, squared into power and summed through triangular filters. The window, filters and plan are
 * built on first use and then only read, while each call has its own frame and spectrum buffers.
 * Planning and buffer allocation go through with_fftw_planner; the transforms run outside it.
 * Output is stored band by band, with all frames of one band adjacent.
 */
#include "engine/gigaam/gigaam_mel.hpp"

#include "engine/fftw_planner.hpp"
#include "log/log.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

namespace brimvale::engine::gigaam {
namespace {

constexpr auto kLogTarget = "brimvale_lib::engine::gigaam::inference";

// The HTK mel value of 8000 Hz, the top of the filter bank.
constexpr double kMelTop = 2840.0378;
// Together with kMelBreak this gives mel = 1127 * ln(1 + hz / 700), inverted in build_filter_bank.
constexpr double kMelScale = 1127.0;
constexpr double kMelBreak = 700.0;
// Each triangle spans three consecutive points and shares two with its neighbour, so 64 bands need
// two extra.
constexpr std::size_t kMelPoints = kMelBands + 2;  // 66
// Bin positions use 321, not the FFT length, as the model was trained with.
constexpr double kBinScale = 321.0;
constexpr double kSampleRate = 16000.0;

// The window, the filter bank and the FFT plan, built once.
struct GigaamMel {
    std::vector<float> window;
    std::vector<float> filters;  // [64][161]
    // Half-open ranges; a filter without non-zero bins keeps 0 and 0 and sums nothing.
    std::vector<std::size_t> first_bin, end_bin;  // each filter's non-zero bins
    fftwf_plan plan = nullptr;
};

std::vector<float> build_filter_bank() {
    double bins[kMelPoints];
    for (std::size_t i = 0; i < kMelPoints; ++i) {
        // The last point is set directly, so rounding cannot shift the top edge.
        const double mel = i + 1 == kMelPoints ? kMelTop : static_cast<double>(i) * kMelTop / 65.0;
        const double hz = kMelBreak * (std::exp(mel / kMelScale) - 1.0);
        // Positions stay fractional: 8000 Hz falls at 160.5, so bin 160 is still inside the last
        // triangle.
        bins[i] = hz * kBinScale / kSampleRate;
    }
    std::vector<float> filters(kMelBands * kMelBins, 0.0f);
    for (std::size_t i = 0; i < kMelBands; ++i) {
        const double c = bins[i], d = bins[i + 1], e = bins[i + 2];
        for (std::size_t j = 0; j < kMelBins; ++j) {
            const double x = static_cast<double>(j);
            double w = 0.0;
            // The d > c and e > d tests keep the divisions from dividing by zero. Filter 0 has
            // edges near 0, 0.555 and 1.132, so only bin 1 gets weight, about 0.23.
            if (d > c && c <= x && x <= d) {
                w = (x - c) / (d - c);
            } else if (e > d && d < x && x <= e) {
                w = (e - x) / (e - d);
            }
            filters[i * kMelBins + j] = static_cast<float>(w);
        }
    }
    return filters;
}

const GigaamMel& build_gigaam_mel() {
    // A function-local static is initialised once even when threads race here. The plan is never
    // destroyed and lasts as long as the process.
    static const GigaamMel mel = [] {
        GigaamMel m;
        m.window.resize(kMelWindow);
        // Dividing by the full length gives a periodic Hann window: the first value is 0, the last
        // is not.
        for (std::size_t j = 0; j < kMelWindow; ++j) {
            m.window[j] = static_cast<float>(
                0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(kMelWindow))));
        }
        m.filters = build_filter_bank();
        m.first_bin.assign(kMelBands, 0);
        m.end_bin.assign(kMelBands, 0);
        for (std::size_t b = 0; b < kMelBands; ++b) {
            for (std::size_t k = 0; k < kMelBins; ++k) {
                if (m.filters[b * kMelBins + k] == 0.0f) continue;
                // end_bin is at least 1 once a non-zero bin was seen, so 0 marks the first.
                if (m.end_bin[b] == 0) m.first_bin[b] = k;
                m.end_bin[b] = k + 1;
            }
        }
        with_fftw_planner([&] {
            float* in = fftwf_alloc_real(kMelWindow);
            fftwf_complex* out = fftwf_alloc_complex(kMelBins);
            // The arrays serve only for planning and can be freed, because each transform passes
            // its own. Those must also be separate input and output arrays, as here.
            m.plan = fftwf_plan_dft_r2c_1d(static_cast<int>(kMelWindow), in, out, FFTW_ESTIMATE);
            fftwf_free(in);
            fftwf_free(out);
        });
        return m;
    }();
    return mel;
}

struct FftwFree {
    void operator()(void* p) const { fftwf_free(p); }
};

}  // namespace

std::size_t gigaam_frame_count(std::size_t samples) {
    // Exactly one window gives 1 frame and one hop more gives 2; leftover samples are dropped. The
    // guard keeps the unsigned subtraction from wrapping.
    return samples < kMelWindow ? 0 : (samples - kMelWindow) / kMelHop + 1;
}

const std::vector<float>& gigaam_filter_bank() { return build_gigaam_mel().filters; }

GigaamFeatures compute_gigaam_features(std::span<const float> samples) {
    GigaamFeatures out;
    out.frames = gigaam_frame_count(samples.size());
    if (out.frames == 0) return out;
    const GigaamMel& mel = build_gigaam_mel();

    // Per-call buffers from FFTW's allocator, so their alignment matches the plan's.
    std::unique_ptr<float, FftwFree> frame;
    std::unique_ptr<fftwf_complex, FftwFree> spectrum;
    with_fftw_planner([&] {
        frame.reset(fftwf_alloc_real(kMelWindow));
        spectrum.reset(fftwf_alloc_complex(kMelBins));
    });
    float power[kMelBins];
    out.values.assign(kMelBands * out.frames, 0.0f);
    for (std::size_t t = 0; t < out.frames; ++t) {
        const float* x = samples.data() + t * kMelHop;
        for (std::size_t j = 0; j < kMelWindow; ++j) frame.get()[j] = x[j] * mel.window[j];
        // FFTW allows this call on one shared plan from several threads, provided their buffers
        // differ.
        fftwf_execute_dft_r2c(mel.plan, frame.get(), spectrum.get());
        for (std::size_t k = 0; k < kMelBins; ++k) {
            const float re = spectrum.get()[k][0], im = spectrum.get()[k][1];
            power[k] = re * re + im * im;
        }
        for (std::size_t b = 0; b < kMelBands; ++b) {
            const float* w = mel.filters.data() + b * kMelBins;
            float sum = 0.0f;
            // Each triangle covers a few bins; the rest of its row is zero.
            for (std::size_t k = mel.first_bin[b]; k < mel.end_bin[b]; ++k) sum += power[k] * w[k];
            // The floor keeps silence finite, where log(0) would be -inf.
            out.values[b * out.frames + t] = std::log(std::max(sum, kMelLogFloor));
        }
    }
    log::debug(kLogTarget, "GigaAM mel: {} frames x {} mels", out.frames, kMelBands);
    return out;
}

}  // namespace brimvale::engine::gigaam
