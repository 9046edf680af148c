// The performance test's own measurements against bare whisper.cpp, on the
// base-size random-weight model and the built-in clip, each as the ratio of
// one run (model loads outside every timing):
//
//   ratio_models_axis  `transcribe_ms` of a models-axis record (our
//                      recognition through the test's runs: overrides, a
//                      settings snapshot per run, the service dispatch) over
//                      one bare `whisper_full` with the same loader choices,
//                      decoding parameters, language and thread count.
//                      Aim: at most 1.05.
//   ratio_child        `median_ms` of the device benchmark child's report
//                      (run in this process on the CPU: the same code the
//                      child runs, without the process start) over one bare
//                      `whisper_full_with_state` with the child's parameters.
//                      Aim: at most 1.05.
//
// Model: BRIMVALE_BENCH_MODEL, else the base-size fixture of the build.

#include "app/app_handle.hpp"
#include "engine/diagnostics/bench_sample_wav.hpp"
#include "engine/diagnostics/sample_audio.hpp"
#include "engine/transcription/recognition.hpp"
#include "engine/whisper/whisper_backend.hpp"
#include "engine/whisper/whisper_model.hpp"
#include "headless/bench_child.hpp"
#include "headless/services.hpp"
#include "engine/wav/wav_pcm16.hpp"
#include "perf_test/bench_services.hpp"
#include "perf_test/perf_test.hpp"
#include "settings/settings_cache.hpp"
#include "shell/sim_shell.hpp"
#include "whisper_bench_support.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <whisper.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace brimvale;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

std::vector<float> builtin_clip() {
    auto decoded = engine::diagnostics::load_sample_wav(engine::diagnostics::BENCH_SAMPLE_WAV());
    return decoded ? decoded->samples : std::vector<float>{};
}

// The models axis over the real recogniser with the model loaded by our
// loader on the CPU into the slot of `models`; the test's services only skip
// the auto-load's search for the file.
perf_test::BenchServices models_axis_services(const std::string& model,
                                              const std::shared_ptr<engine::whisper::WhisperModelBackend>& models) {
    perf_test::BenchServices s;
    s.audio_idle = [] { return true; };
    s.model_load_in_progress = [] { return false; };
    s.unload_active_model = [models] { models->clear_slot(engine::inference::EngineKind::Whisper); };
    s.autoload_active_model = [model, models] {
        settings_cache::set_setting_override("whisper_accelerator", "cpu");
        (void)engine::whisper::load_whisper_model(*models->whisper_slot(), model, "base");
    };
    s.is_active_model_loaded = [] { return true; };
    s.active_model_id = []() -> std::optional<std::string> { return std::string("base"); };
    s.model_files_installed = [](const std::string&) { return true; };
    s.warmup_active_model = [] {};
    // The backend's own counters: no backend unload is asked while it
    // recognises.
    s.transcribe = [models](service::Service service, engine::audio::SharedAudio audio,
                            const SettingsSnapshot& config) {
        // Whisper only: the benchmark loads no ONNX recogniser.
        return engine::transcription::transcribe_locally({}, *models, service, std::move(audio), config);
    };
    s.enumerate_gpus = [] { return std::vector<engine::inference::GpuDevice>{}; };
    s.emit = [](const std::string&, const Json&) {};
    s.now = [] { return Clock::now().time_since_epoch(); };
    s.spawn = [](std::function<void()> task) { task(); };
    return s;
}

// One bare whisper_full_with_state with the child's decoding parameters.
double bare_child_secs(const std::string& model, const std::vector<float>& clip, unsigned threads) {
    whisper_context_params cparams = whisper_context_default_params();
    cparams.use_gpu = false;
    cparams.flash_attn = false;
    whisper_context* ctx = whisper_init_from_file_with_params_no_state(model.c_str(), cparams);
    if (ctx == nullptr) return -1.0;
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.greedy.best_of = 1;
    params.n_threads = static_cast<int>(threads);
    params.language = "en";
    params.translate = false;
    params.no_context = true;
    params.print_progress = false;
    params.print_special = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.single_segment = true;
    const auto run = [&]() -> double {
        whisper_state* state = whisper_init_state(ctx);
        if (state == nullptr) return -1.0;
        const auto t0 = Clock::now();
        const int rc = whisper_full_with_state(ctx, state, params, clip.data(), static_cast<int>(clip.size()));
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        whisper_free_state(state);
        return rc == 0 ? secs : -1.0;
    };
    (void)run();  // the child warms up too
    const double secs = run();
    whisper_free(ctx);
    return secs;
}

void BM_PerfTestOverBareWhisper(benchmark::State& state) {
    const std::string model = bench::env_or("BRIMVALE_BENCH_MODEL", BRIMVALE_BASE_WHISPER_MODEL);
    const auto clip = builtin_clip();
    if (clip.empty()) {
        state.SkipWithError("the built-in clip does not decode");
        return;
    }
    auto shell = shell::create_sim_shell();
    app::install_shell(shell.get());

    // The models axis: one model, two runs, the record's median.
    const auto models = std::make_shared<engine::whisper::WhisperModelBackend>();
    const engine::whisper::WhisperSlot& slot = *models->whisper_slot();
    runtime::BenchState bench_state;
    perf_test::BenchRun run{bench_state, models_axis_services(model, models), {"whisper-cpp", "cpu", "auto", "base"}, 0,
                            std::nullopt};
    const auto outcome = perf_test::run_models_bench(run, {"base"});
    const unsigned threads = bench::inference_threads(slot);
    double bare_axis_s = -1.0;
    {
        bench::BareWhisper bare(model, bench::BareContext::AsOurLoader, slot);
        if (bare.loaded()) {
            (void)bare.recognise_secs(clip, threads, "en");
            bare_axis_s = bare.recognise_secs(clip, threads, "en");
        }
    }
    models->clear_slot(engine::inference::EngineKind::Whisper);
    settings_cache::clear_bench_overrides();
    const Json record = outcome.complete.is_object() ? outcome.complete["results"].at(0) : Json();
    if (!record.is_object() || record["verdict"] != "ok" || bare_axis_s <= 0.0) {
        state.SkipWithError("the models-axis measurement failed");
        app::install_shell(nullptr);
        return;
    }

    // The child's report, with its clip written as the test writes it.
    const auto clip_path = std::filesystem::temp_directory_path() / "bench-perf-test-clip.wav";
    {
        const auto bytes = engine::wav::encode_wav_pcm16(clip);
        if (bytes) std::ofstream(clip_path, std::ios::binary) << *bytes;
    }
    const auto services = headless::real_headless_services();
    const auto report = headless::bench_report({"brimvale", "--perf-bench-device", "cpu", "--model-path", model, "--audio",
                                                clip_path.string(), "--runs", "2", "--lang", "en"},
                                               services);
    std::filesystem::remove(clip_path);
    const double bare_child_s = bare_child_secs(model, clip, services.threads);
    app::install_shell(nullptr);
    if (!report || bare_child_s <= 0.0) {
        state.SkipWithError("the child measurement failed");
        return;
    }

    const double axis_s = record["transcribe_ms"].get<double>() / 1000.0;
    const double child_s = (*report)["median_ms"].get<double>() / 1000.0;
    for (auto _ : state) state.SetIterationTime(axis_s);
    state.counters["threads"] = threads;
    state.counters["axis_transcribe_s"] = axis_s;
    state.counters["bare_axis_s"] = bare_axis_s;
    state.counters["ratio_models_axis"] = axis_s / bare_axis_s;
    state.counters["child_median_s"] = child_s;
    state.counters["bare_child_s"] = bare_child_s;
    state.counters["ratio_child"] = child_s / bare_child_s;
}
BENCHMARK(BM_PerfTestOverBareWhisper)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
