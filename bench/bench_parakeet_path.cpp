// Parakeet's TDT path against bare session runs on the same graphs: 10 s of
// audio through `transcribe_tdt` (features, one encoder run, the greedy
// decoder-joint loop, timing and grouping) over one bare encoder run plus one
// bare decoder-joint run per encoder frame, with features computed beforehand.
// The graphs are the stand-in pair of the bench fixtures (the duration 1
// always wins, so both sides run the decoder-joint once per encoder frame).
// Counter `ratio`, aim at most 1.10. Runs alternate; counters are medians.

#include "engine/inference/onnx_session.hpp"
#include "engine/parakeet/mel_features.hpp"
#include "engine/parakeet/model_folder.hpp"
#include "engine/parakeet/tdt_decoder.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace {

using namespace brimvale::engine;
using Clock = std::chrono::steady_clock;

// Takes the vector by value, so sorting leaves the caller's run order alone. It needs at least one
// value. An odd count gives the middle element (11 values: v[5]); an even count gives the mean of
// the two middle ones, so 1, 2, 3, 4 gives 2.5.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// The clock is steady, so a change of the system time during a run cannot distort the result.
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void BM_ParakeetTdtPathOverBareSessions(benchmark::State& state) {
    parakeet::ExecutionConfig execution;
    auto model = parakeet::load_tdt_model(BRIMVALE_PARAKEET_BENCH_MODEL, execution);
    if (!model) {
        state.SkipWithError(parakeet::format_recognizer_error(model.error()).c_str());
        return;
    }
    // The fixed seed gives each launch of the same build the same 160000 samples: a 220 Hz tone of
    // amplitude 0.3 with light noise on top.
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> audio(10 * 16000);
    for (std::size_t i = 0; i < audio.size(); ++i) {
        audio[i] = 0.3f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 220.0 * static_cast<double>(i) / 16000.0)) +
                   noise(rng);
    }

    auto features = parakeet::compute_mel_features(audio, model->features);
    // The features come frame by frame, but the encoder input is laid out band by band, as `shape`
    // declares. With 128 bins and 1000 frames, bin 3 of frame 2 moves from index 2 * 128 + 3 = 259
    // to 3 * 1000 + 2 = 3002.
    std::vector<float> transposed(features->values.size());
    for (std::size_t s = 0; s < features->frames; ++s) {
        for (std::size_t b = 0; b < features->bins; ++b) {
            transposed[b * features->frames + s] = features->values[s * features->bins + b];
        }
    }
    const std::array<std::int64_t, 3> shape{1, static_cast<std::int64_t>(features->bins),
                                            static_cast<std::int64_t>(features->frames)};
    const std::array<std::int64_t, 1> one{1};
    // The single clip fills the whole batch, so its length is the full frame count, with no
    // padding.
    std::array<std::int64_t, 1> length{static_cast<std::int64_t>(features->frames)};
    const char* const enc_out[] = {"outputs", "encoded_lengths"};
    const char* const joint_out[] = {"outputs", "output_states_1", "output_states_2"};
    auto bare = [&] {
        Ort::Value signal = inference::onnx::tensor_f32(transposed, shape);
        Ort::Value len = inference::onnx::tensor_i64(length, one);
        const inference::onnx::NamedInput in[] = {{"audio_signal", &signal}, {"length", &len}};
        auto encoded = inference::onnx::run_session(*model->encoder, in, enc_out);
        auto out = inference::onnx::read_f32((*encoded)[0]);
        // The encoder output is read as batch, channels, frames; these two sizes also set how many
        // decoder-joint runs follow.
        const std::size_t d = static_cast<std::size_t>(out->shape[1]);
        const std::size_t frames = static_cast<std::size_t>(out->shape[2]);
        // Each state holds 2 * 1 * 640 = 1280 floats, matching `state_shape`; the sizes must
        // change together.
        std::vector<float> frame(d), s1(1280, 0.0f), s2(1280, 0.0f);
        const std::array<std::int64_t, 3> frame_shape{1, static_cast<std::int64_t>(d), 1};
        const std::array<std::int64_t, 2> target_shape{1, 1};
        const std::array<std::int64_t, 3> state_shape{2, 1, 640};
        // The target and both zero states stay the same for each frame: the loop feeds no output
        // back, as only the cost of the runs matters here.
        std::array<std::int32_t, 1> target{0}, target_len{1};
        for (std::size_t t = 0; t < frames; ++t) {
            // One frame's channels lie `frames` values apart, so they are gathered into a
            // contiguous buffer first.
            for (std::size_t c = 0; c < d; ++c) frame[c] = out->values[c * frames + t];
            Ort::Value f = inference::onnx::tensor_f32(frame, frame_shape);
            Ort::Value tg = inference::onnx::tensor_i32(target, target_shape);
            Ort::Value tl = inference::onnx::tensor_i32(target_len, one);
            Ort::Value a = inference::onnx::tensor_f32(s1, state_shape);
            Ort::Value b = inference::onnx::tensor_f32(s2, state_shape);
            const inference::onnx::NamedInput jin[] = {{"encoder_outputs", &f}, {"targets", &tg}, {"target_length", &tl},
                                            {"input_states_1", &a}, {"input_states_2", &b}};
            auto r = inference::onnx::run_session(*model->decoder_joint, jin, joint_out);
            benchmark::DoNotOptimize(r);
        }
    };
    // One untimed pass of each side keeps first-run costs out of the medians.
    bare();
    (void)parakeet::transcribe_tdt(*model, audio, parakeet::kSentenceTimestamps);

    std::vector<double> ours, reference;
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto result = parakeet::transcribe_tdt(*model, audio, parakeet::kSentenceTimestamps);
        ours.push_back(seconds_since(t0));
        // A failed run ends the benchmark before the counters are set, so no ratio is reported
        // from partial data.
        if (!result) {
            state.SkipWithError(parakeet::format_recognizer_error(result.error()).c_str());
            return;
        }
        t0 = Clock::now();
        bare();
        reference.push_back(seconds_since(t0));
    }
    state.counters["ours_s"] = median(ours);
    state.counters["bare_s"] = median(reference);
    // A ratio of the two medians, not a median of per-iteration ratios, so one slow run on either
    // side has little effect.
    state.counters["ratio"] = median(ours) / median(reference);
}
// The fixed, odd count gives each median a real middle sample.
BENCHMARK(BM_ParakeetTdtPathOverBareSessions)->Iterations(11)->Unit(benchmark::kMillisecond);

}  // namespace
