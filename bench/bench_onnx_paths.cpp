// The ONNX recognition paths against bare session runs on the same graphs.
//
// BM_GigaamPathOverBareSession: 10 s of audio through our GigaAM path
// (`transcribe_gigaam`: the blocking pool, the session lock, the mel front
// end, the run, CTC decoding and the text) over one bare session run on the
// same graph with features computed beforehand. Counter `ratio`: our path's
// overhead, which should stay within a tenth of the bare run; `inline_ratio`
// times the same work on the calling thread, to tell the cost of the pool
// hop apart from our own work.
// The graph is the GigaAM-shaped stand-in of the bench fixtures (8 dense
// layers of 1024 over the 4x-subsampled frames), lighter than a real GigaAM
// network, so the share of our own work shows larger here than it would be.
//
// BM_VadPass: `detect_speech_segments` with the real Silero model over 60 s of
// audio (speech with silences); counter `rtf` (processing time over audio
// time) and `runs_per_s`.
//
// Runs alternate between the paths; the counters are medians.

#include "engine/gigaam/ctc_greedy.hpp"
#include "engine/gigaam/gigaam_mel.hpp"
#include "engine/gigaam/gigaam_model.hpp"
#include "engine/gigaam/gigaam_transcribe.hpp"
#include "engine/inference/onnx_session.hpp"
#include "engine/vad/speech_segments.hpp"
#include "engine/vad/vad_config.hpp"
#include "engine/vad/vad_model.hpp"

#include "whisper_bench_support.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <numbers>
#include <vector>

namespace {

using namespace brimvale::engine;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kRate = 16000;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// `seconds` of audio: the speech fixtures repeated end to end.
std::vector<float> bench_audio(std::size_t seconds) {
    std::vector<float> speech;
    for (const char* name : {"padded.wav", "pause35.wav"}) {
        int rate = 0;
        auto part = brimvale::bench::read_wav((std::filesystem::path(BRIMVALE_VAD_WAVS) / name).string(), rate);
        speech.insert(speech.end(), part.begin(), part.end());
    }
    std::vector<float> out;
    out.reserve(seconds * kRate);
    while (!speech.empty() && out.size() < seconds * kRate) {
        const std::size_t take = std::min(speech.size(), seconds * kRate - out.size());
        out.insert(out.end(), speech.begin(), speech.begin() + static_cast<std::ptrdiff_t>(take));
    }
    return out;
}

void BM_GigaamPathOverBareSession(benchmark::State& state) {
    gigaam::GigaamSlot slot;
    if (auto loaded = gigaam::load_gigaam_model(slot, BRIMVALE_GIGAAM_BENCH_MODEL, "bench", "cpu",
                                                brimvale::SettingsSnapshot::current());
        !loaded) {
        state.SkipWithError(loaded.error().display().c_str());
        return;
    }
    const auto model = slot.model();
    auto audio = std::make_shared<const std::vector<float>>(bench_audio(10));
    Ort::Session& session = *model->session->session;

    gigaam::GigaamFeatures features = gigaam::compute_gigaam_features(*audio);
    const std::int64_t shape[] = {1, static_cast<std::int64_t>(gigaam::kMelBands),
                                  static_cast<std::int64_t>(features.frames)};
    const std::int64_t length_shape[] = {1};
    std::int64_t length[] = {static_cast<std::int64_t>(features.frames)};
    const char* const outputs[] = {"log_probs"};
    auto bare_run = [&] {
        Ort::Value f = inference::onnx::tensor_f32(features.values, shape);
        Ort::Value l = inference::onnx::tensor_i64(length, length_shape);
        const inference::onnx::NamedInput inputs[] = {{"features", &f}, {"feature_lengths", &l}};
        auto out = inference::onnx::run_session(session, inputs, outputs);
        benchmark::DoNotOptimize(out);
    };
    // Warm both paths once (first-run allocations and the mel front end).
    bare_run();
    (void)gigaam::transcribe_gigaam(slot, audio);

    std::vector<double> ours, bare, inline_path;
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto result = gigaam::transcribe_gigaam(slot, audio);
        ours.push_back(seconds_since(t0));
        if (!result) {
            state.SkipWithError(result.error().display().c_str());
            return;
        }
        t0 = Clock::now();
        bare_run();
        bare.push_back(seconds_since(t0));
        // The same work on this thread: features, run and decoding without
        // the hop to the blocking pool and the session lock.
        t0 = Clock::now();
        auto scores = gigaam::run_gigaam_model(session, *audio);
        auto tokens = gigaam::ctc_greedy_decode((*scores)->scores, (*scores)->steps, (*scores)->vocab, 0);
        benchmark::DoNotOptimize(gigaam::gigaam_tokens_to_text(tokens, *model->vocab));
        inline_path.push_back(seconds_since(t0));
    }
    state.counters["inline_ratio"] = median(inline_path) / median(bare);
    state.counters["ours_s"] = median(ours);
    state.counters["bare_s"] = median(bare);
    state.counters["ratio"] = median(ours) / median(bare);
    slot.clear();
}
BENCHMARK(BM_GigaamPathOverBareSession)->Iterations(15)->Unit(benchmark::kMillisecond);

void BM_VadPass(benchmark::State& state) {
    vad::VadSession vad_model;
    if (auto loaded = vad_model.load(); !loaded) {
        state.SkipWithError(loaded.error().display().c_str());
        return;
    }
    const std::vector<float> audio = bench_audio(60);
    std::vector<double> times;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        bool ran = vad_model.with_session([&](Ort::Session& session) {
            auto segments = vad::detect_speech_segments(session, audio, vad::kDefaultVadThreshold);
            benchmark::DoNotOptimize(segments);
        });
        times.push_back(seconds_since(t0));
        if (!ran) {
            state.SkipWithError("no VAD session");
            return;
        }
    }
    const double audio_s = static_cast<double>(audio.size()) / kRate;
    state.counters["rtf"] = median(times) / audio_s;
    state.counters["runs_per_s"] = static_cast<double>(audio.size() / vad::kVadFrame) / median(times);
}
BENCHMARK(BM_VadPass)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
