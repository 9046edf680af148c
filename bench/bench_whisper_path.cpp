// Our Whisper path against a bare whisper.cpp call: `transcribe_whisper` with
// the model loaded through our loader (shared decoding state, the blocking
// pool, the lowered priority, segment merging and result building) over one
// `whisper_full` on a context of its own, same model and audio. Model loads
// are outside every timing. Three figures in one run:
//
//   ratio_cpu       ours with `whisper_accelerator` "cpu" over a bare CPU call
//                   with the same thread count and flash-attention setting:
//                   what our path adds around recognition. Aim: at most 1.05.
//   ratio_auto      ours with the default "auto" on this machine over a bare
//                   call with whisper.cpp's own defaults and the full thread
//                   count of our rule: what our device and thread choices
//                   cost or save here. Aim: at most 1.10.
//   ratio_custom_words  (its own benchmark) ours on the CPU with a megabyte
//                   of `custom_words` (100,000-odd words) over ours with
//                   none: what the vocabulary's bound leaves of its cost.
//                   Aim: at most 1.2.
//   gpu_over_cpu    ours on Mesa's software Vulkan device (lavapipe) over ours
//                   on the CPU, measured in a child process that makes the
//                   device visible to ggml (ggml reads that once per
//                   process). Reported only: lavapipe runs on the CPU too.
//                   0 when the machine has no such device.
//
// Model and audio: BRIMVALE_BENCH_MODEL and BRIMVALE_BENCH_WAV (16 kHz mono
// WAV), else the base-size random-weight model and the speech fixture of the
// build. Runs alternate between our path and the bare one so that a machine
// getting busier weighs on both; the counters are medians.

#include "app/app_handle.hpp"
#include "engine/whisper/whisper_model.hpp"
#include "engine/whisper/whisper_transcribe.hpp"
#include "engine/inference/gpu_devices.hpp"
#include "platform/captured_run.hpp"
#include "platform/linux/vulkan_gpu_query.hpp"
#include "settings/settings_cache.hpp"
#include "shell/sim_shell.hpp"
#include "whisper_bench_support.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace brimvale;
using Clock = std::chrono::steady_clock;

// Set in the child process that measures the software Vulkan device.
constexpr const char* kGpuChildVariable = "BRIMVALE_BENCH_GPU_CHILD";
// Bytes kept of the child's standard output (one JSON line after its logs).
constexpr std::size_t kChildOutputBytes = 1 << 20;
// Timed runs per path in the child (after one warm-up each): lavapipe is slow.
constexpr int kGpuChildRuns = 3;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

struct BenchInput {
    std::string model;
    std::vector<float> speech;
};

std::optional<BenchInput> bench_input() {
    BenchInput in{bench::env_or("BRIMVALE_BENCH_MODEL", BRIMVALE_BASE_WHISPER_MODEL), {}};
    int rate = 0;
    in.speech = bench::read_wav(bench::env_or("BRIMVALE_BENCH_WAV", BRIMVALE_SPEECH_WAV), rate);
    if (in.speech.empty() || rate != 16000) return std::nullopt;
    return in;
}

// Loads the model into `slot` with `accelerator`; false when the load fails.
bool load_with(engine::whisper::WhisperSlot& slot, const std::string& model, const std::string& accelerator) {
    settings_cache::set_setting_override("whisper_accelerator", accelerator);
    return engine::whisper::load_whisper_model(slot, model, "bench").has_value();
}

// Seconds of one transcription through our path on the model in `slot`;
// negative on failure.
double ours_secs(engine::whisper::WhisperSlot& slot, const std::shared_ptr<const std::vector<float>>& samples) {
    const auto t0 = Clock::now();
    const auto result = engine::whisper::transcribe_whisper(slot, samples, false, engine::whisper::INFERENCE_TIMEOUT,
                                                            SettingsSnapshot::current());
    return result ? std::chrono::duration<double>(Clock::now() - t0).count() : -1.0;
}

// Ours against one bare context, alternating, `state`'s iterations; the
// medians of both, or nothing after a failure (reported on `state`).
std::optional<std::pair<double, double>> race(benchmark::State& state, engine::whisper::WhisperSlot& slot,
                                              const BenchInput& in, bench::BareContext kind, unsigned threads) {
    bench::BareWhisper bare(in.model, kind, slot);
    if (!bare.loaded()) {
        state.SkipWithError("whisper.cpp could not load the bench model");
        return std::nullopt;
    }
    const auto samples = std::make_shared<const std::vector<float>>(in.speech);
    (void)ours_secs(slot, samples);  // warm-up of both: page in the model, size the buffers
    (void)bare.recognise_secs(in.speech, threads);
    std::vector<double> ours_runs;
    std::vector<double> bare_runs;
    for (int i = 0; i < state.max_iterations; ++i) {
        const double bare_s = bare.recognise_secs(in.speech, threads);
        const double ours_s = ours_secs(slot, samples);
        if (bare_s <= 0.0 || ours_s <= 0.0) {
            state.SkipWithError("a recognition run failed");
            return std::nullopt;
        }
        ours_runs.push_back(ours_s);
        bare_runs.push_back(bare_s);
    }
    return std::make_pair(median(ours_runs), median(bare_runs));
}

// The software Vulkan device's loader index, when the machine has one.
std::optional<std::uint32_t> lavapipe_index() {
    auto adapters = platform::linux::VulkanGpuQuery().adapters();
    if (!adapters) return std::nullopt;
    for (const auto& a : *adapters) {
        if (a.is_software()) return a.index;
    }
    return std::nullopt;
}

// The child's answer: {"gpu_s", "cpu_s", "on_gpu"}; nothing when it failed.
// The child is this executable, started directly (a shell would resolve
// /proc/self/exe to itself) with the two variables set through env(1).
std::optional<nlohmann::json> run_gpu_child(std::uint32_t device) {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    platform::CapturedRunLimits limits;
    limits.capture_stdout = true;
    limits.keep_stdout_bytes = kChildOutputBytes;
    const auto ran = platform::run_captured(
        "env", {std::string(kGpuChildVariable) + "=1", "GGML_VK_VISIBLE_DEVICES=" + std::to_string(device), exe.string()},
        limits);
    if (!ran || ran->exit_code != 0) return std::nullopt;
    const auto line_start = ran->stdout_bytes.rfind('{');
    if (line_start == std::string::npos) return std::nullopt;
    auto answer = nlohmann::json::parse(ran->stdout_bytes.substr(line_start), nullptr, false);
    if (answer.is_discarded()) return std::nullopt;
    return answer;
}

// In the child: ours with "auto" (the visible software device) and with
// "cpu", medians of a few runs each, as one JSON line on stdout.
int gpu_child_main() {
    const auto in = bench_input();
    if (!in) return 1;
    engine::inference::prepare_gpu_environment();
    auto shell = shell::create_sim_shell();
    app::install_shell(shell.get());
    const auto samples = std::make_shared<const std::vector<float>>(in->speech);
    engine::whisper::WhisperSlot slot;
    auto timed = [&](const std::string& accelerator, bool& on_gpu) -> double {
        if (!load_with(slot, in->model, accelerator)) return -1.0;
        on_gpu = slot.on_gpu();
        (void)ours_secs(slot, samples);
        std::vector<double> runs;
        for (int i = 0; i < kGpuChildRuns; ++i) runs.push_back(ours_secs(slot, samples));
        return median(runs);
    };
    bool on_gpu = false;
    bool cpu_on_gpu = false;
    const double gpu_s = timed("auto", on_gpu);
    const double cpu_s = timed("cpu", cpu_on_gpu);
    slot.clear();
    app::install_shell(nullptr);
    std::printf("%s\n", nlohmann::json{{"gpu_s", gpu_s}, {"cpu_s", cpu_s}, {"on_gpu", on_gpu}}.dump().c_str());
    return gpu_s > 0.0 && cpu_s > 0.0 ? 0 : 1;
}

void BM_WhisperPathOverBareWhisperFull(benchmark::State& state) {
    const auto in = bench_input();
    if (!in) {
        state.SkipWithError("the bench audio must be a readable 16 kHz WAV");
        return;
    }
    // The GPU choice of a start-up on this machine. Events of the inference go
    // to a simulated window; nothing is shown.
    engine::inference::prepare_gpu_environment();
    auto shell = shell::create_sim_shell();
    app::install_shell(shell.get());
    const unsigned full_threads = engine::whisper::whisper_thread_count(false);

    // Our CPU path against a bare whisper_full with the same loader choices
    // and threads: whatever differs is our own overhead.
    engine::whisper::WhisperSlot slot;
    std::optional<std::pair<double, double>> cpu;
    if (load_with(slot, in->model, "cpu")) {
        cpu = race(state, slot, *in, bench::BareContext::AsOurLoader, bench::inference_threads(slot));
    } else {
        state.SkipWithError("our loader could not load the bench model on the CPU");
    }
    // What a user gets by default ("auto", GPU if usable) against whisper.cpp
    // with its own defaults on the full thread count.
    std::optional<std::pair<double, double>> automatic;
    bool auto_on_gpu = false;
    unsigned auto_threads = 0;
    if (cpu && load_with(slot, in->model, "auto")) {
        auto_on_gpu = slot.on_gpu();
        auto_threads = bench::inference_threads(slot);
        automatic = race(state, slot, *in, bench::BareContext::WhisperDefaults, full_threads);
    }
    slot.clear();
    settings_cache::clear_bench_overrides();
    app::install_shell(nullptr);
    // The timings were taken above; the loop only satisfies the framework.
    for (auto _ : state) state.SetIterationTime(cpu ? cpu->first : 0.0);
    if (!cpu || !automatic) return;

    state.counters["threads"] = full_threads;
    state.counters["ours_cpu_s"] = cpu->first;
    state.counters["bare_cpu_s"] = cpu->second;
    state.counters["ratio_cpu"] = cpu->first / cpu->second;
    state.counters["auto_on_gpu"] = auto_on_gpu;
    state.counters["auto_threads"] = auto_threads;
    state.counters["ours_auto_s"] = automatic->first;
    state.counters["bare_defaults_s"] = automatic->second;
    state.counters["ratio_auto"] = automatic->first / automatic->second;

    // The GPU path on the software Vulkan device, reported only. It runs in a
    // child process because ggml reads the visible-device choice once, when
    // its backends load.
    state.counters["gpu_over_cpu"] = 0.0;
    if (const auto device = lavapipe_index()) {
        const auto child = run_gpu_child(*device);
        if (child && (*child)["on_gpu"].get<bool>()) {
            state.counters["lavapipe_s"] = (*child)["gpu_s"].get<double>();
            state.counters["lavapipe_cpu_s"] = (*child)["cpu_s"].get<double>();
            state.counters["gpu_over_cpu"] = (*child)["gpu_s"].get<double>() / (*child)["cpu_s"].get<double>();
        }
    }
}
BENCHMARK(BM_WhisperPathOverBareWhisperFull)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// Ours on the CPU with a pasted megabyte of custom words against ours with
// none, alternating; the bound on the vocabulary keeps the prompt Whisper
// tokenises small whatever the setting holds.
void BM_WhisperCustomWordsCost(benchmark::State& state) {
    const auto in = bench_input();
    if (!in) {
        state.SkipWithError("the bench audio must be a readable 16 kHz WAV");
        return;
    }
    auto shell = shell::create_sim_shell();
    app::install_shell(shell.get());
    std::string huge;
    for (int i = 0; huge.size() < 1024 * 1024; ++i) huge += "Word" + std::to_string(i) + ", ";
    engine::whisper::WhisperSlot slot;
    std::vector<double> plain_runs;
    std::vector<double> worded_runs;
    if (load_with(slot, in->model, "cpu")) {
        const auto samples = std::make_shared<const std::vector<float>>(in->speech);
        (void)ours_secs(slot, samples);
        for (int i = 0; i < state.max_iterations; ++i) {
            settings_cache::set_setting_override("custom_words", "");
            plain_runs.push_back(ours_secs(slot, samples));
            settings_cache::set_setting_override("custom_words", huge);
            worded_runs.push_back(ours_secs(slot, samples));
        }
    } else {
        state.SkipWithError("our loader could not load the bench model on the CPU");
    }
    slot.clear();
    settings_cache::clear_bench_overrides();
    app::install_shell(nullptr);
    const double plain = plain_runs.empty() ? 0.0 : median(plain_runs);
    const double worded = worded_runs.empty() ? 0.0 : median(worded_runs);
    for (auto _ : state) state.SetIterationTime(worded);
    if (plain <= 0.0 || worded <= 0.0) return;
    state.counters["plain_s"] = plain;
    state.counters["custom_words_s"] = worded;
    state.counters["ratio_custom_words"] = worded / plain;
}
BENCHMARK(BM_WhisperCustomWordsCost)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv(kGpuChildVariable) != nullptr) return gpu_child_main();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
