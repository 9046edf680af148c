// Our Whisper path against a bare whisper.cpp call: `transcribe_whisper` with
// the model loaded through our loader (shared decoding state, the blocking
// pool, the lowered priority, segment merging and result building) over one
// `whisper_full` on a context of its own, same model and audio, one process.
// Model loads are outside every timing.
//
//   ratio           ours over a bare call made with the choices our loader and
//                   inference made (thread count, GPU, flash attention): what
//                   our path adds around recognition. Aim: at most 1.05.
//   ratio_defaults  ours over a bare call with whisper.cpp's own defaults
//                   (flash attention on) and the same thread count: what our
//                   choice of parameters costs or saves.
//
// Model and audio: BRIMVALE_BENCH_MODEL and BRIMVALE_BENCH_WAV (16 kHz mono
// WAV), else the base-size random-weight model and the speech fixture of the
// build. Runs alternate between the paths so that a machine getting busier
// weighs on all of them; the counters are medians.

#include "app_handle.hpp"
#include "engine/whisper/whisper_model.hpp"
#include "engine/whisper/whisper_transcribe.hpp"
#include "platform/sim/sim_platform.hpp"
#include "shell/sim_shell.hpp"
#include "whisper_bench_support.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace brimvale;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

void BM_WhisperPathOverBareWhisperFull(benchmark::State& state) {
    const std::string model = bench::env_or("BRIMVALE_BENCH_MODEL", BRIMVALE_BASE_WHISPER_MODEL);
    const std::string wav = bench::env_or("BRIMVALE_BENCH_WAV", BRIMVALE_SPEECH_WAV);
    int rate = 0;
    const std::vector<float> speech = bench::read_wav(wav, rate);
    if (speech.empty() || rate != 16000) {
        state.SkipWithError("the bench audio must be a readable 16 kHz WAV");
        return;
    }

    // Events of the inference go to a simulated window; nothing is shown.
    platform::install_platform(platform::sim::make_sim_platform());
    auto shell = shell::create_sim_shell();
    app::install_shell(shell.get());
    if (auto loaded = engine::whisper::load_whisper_model(model, "bench"); !loaded) {
        state.SkipWithError(loaded.error().display().c_str());
        app::install_shell(nullptr);
        return;
    }
    bench::BareWhisper bare(model, bench::BareContext::AsOurLoader);
    bench::BareWhisper defaults(model, bench::BareContext::WhisperDefaults);
    if (!bare.loaded() || !defaults.loaded()) {
        state.SkipWithError("whisper.cpp could not load the bench model");
        engine::whisper::unload_whisper_model();
        app::install_shell(nullptr);
        return;
    }

    // Both bare runs get the thread count our inference picks for this model
    // (halved after a fall-back from the GPU).
    const unsigned threads = bench::inference_threads();
    state.counters["threads"] = threads;
    const auto samples = std::make_shared<const std::vector<float>>(speech);
    // Warm-up of both: page in the model, size the buffers.
    (void)engine::whisper::transcribe_whisper(samples, false);
    (void)bare.recognise_secs(speech, threads);
    (void)defaults.recognise_secs(speech, threads);

    std::vector<double> ours_runs;
    std::vector<double> bare_runs;
    std::vector<double> defaults_runs;
    for (auto _ : state) {
        const double bare_s = bare.recognise_secs(speech, threads);
        const double defaults_s = defaults.recognise_secs(speech, threads);
        const auto t0 = Clock::now();
        const auto result = engine::whisper::transcribe_whisper(samples, false);
        const double ours_s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!result || bare_s <= 0.0 || defaults_s <= 0.0) {
            state.SkipWithError(result ? "the bare whisper.cpp run failed" : result.error().display().c_str());
            break;
        }
        state.SetIterationTime(ours_s);
        ours_runs.push_back(ours_s);
        bare_runs.push_back(bare_s);
        defaults_runs.push_back(defaults_s);
    }
    if (!ours_runs.empty()) {
        const double ours = median(ours_runs);
        state.counters["ours_s"] = ours;
        state.counters["bare_s"] = median(bare_runs);
        state.counters["defaults_s"] = median(defaults_runs);
        state.counters["ratio"] = ours / median(bare_runs);
        state.counters["ratio_defaults"] = ours / median(defaults_runs);
    }
    engine::whisper::unload_whisper_model();
    app::install_shell(nullptr);
}
BENCHMARK(BM_WhisperPathOverBareWhisperFull)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
