// The cost of the pipeline around recognition: the time from stop_recording
// to `bv:transcription_completed` over the time of a bare whisper.cpp run on
// the same model and audio, in one process, one run each. A ratio near 1
// means the preparation, hand-over and delivery add little.
//
// Model and audio: BRIMVALE_BENCH_MODEL and BRIMVALE_BENCH_WAV (16 kHz mono
// WAV), else the test fixtures of the build.

#include "app/app_handle.hpp"
#include "engine/audio/audio_clock.hpp"
#include "engine/audio/audio_state.hpp"
#include "engine/delivery/deliver.hpp"
#include "engine/dictation/services.hpp"
#include "engine/dictation/recording_commands.hpp"
#include "engine/audio/recording_data.hpp"
#include "engine/transcription/recognition.hpp"
#include "engine/whisper/whisper_backend.hpp"
#include "engine/whisper/whisper_model.hpp"
#include "engine/whisper/whisper_transcribe.hpp"
#include "platform/sim/sim_platform.hpp"
#include "settings/settings_cache.hpp"
#include "settings/settings_flags.hpp"
#include "shell/sim_shell.hpp"
#include "whisper_bench_support.hpp"
#include "../tests/support/pipeline_fakes.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace brimvale;
using Clock = std::chrono::steady_clock;
using bench::env_or;
using bench::read_wav;

void BM_StopToCompletedOverBareRecognition(benchmark::State& state) {
    const std::string model = env_or("BRIMVALE_BENCH_MODEL", BRIMVALE_TINY_WHISPER_MODEL);
    const std::string wav = env_or("BRIMVALE_BENCH_WAV", BRIMVALE_SPEECH_WAV);
    int rate = 0;
    const std::vector<float> speech = read_wav(wav, rate);
    if (speech.empty() || rate != 16000) {
        state.SkipWithError("the bench audio must be a readable 16 kHz WAV");
        return;
    }

    // Calibration is merged at the stop: keep it out of the user's folders.
    if (!std::getenv("BRIMVALE_DATA_DIR")) {
        static const std::string dir = (std::filesystem::temp_directory_path() / "bv-bench-dictation").string();
        std::filesystem::create_directories(dir);
        setenv("BRIMVALE_DATA_DIR", dir.c_str(), 0);
    }

    // The simulated desktop: audio moves only when advanced, no insertion.
    std::shared_ptr<platform::sim::SimPlatform> sim;
    platform::sim::SimOptions options;
    options.realtime_audio = false;
    options.watch_real_files = false;
    platform::install_platform(platform::sim::make_sim_platform(&sim, options));
    auto shell = shell::create_sim_shell();
    app::install_shell(shell.get());
    auto clock = std::make_shared<engine::audio::ManualAudioClock>();
    settings_cache::apply_setting_overrides({{"extra_recording_buffer_ms", 0}, {"history_enabled", false}});
    settings_cache::set_e2e_mode(true);

    // Outlive the dictations' tasks; the model is loaded in this backend's
    // slot, which the pipeline's recognition reads.
    static testing::PipelineValues values;
    static engine::whisper::WhisperModelBackend models;
    static engine::dictation::Services services =
        testing::neutral_pipeline_services(values, engine::audio::recorder(), models);
    services.clock = clock;
    services.recognisers.reload_service_model = [](service::Service, const SettingsSnapshot&) {};
    engine::whisper::WhisperSlot& slot = *models.whisper_slot();
    if (auto loaded = engine::whisper::load_whisper_model(slot, model, "bench"); !loaded) {
        state.SkipWithError(loaded.error().display().c_str());
        return;
    }

    auto completed = std::make_shared<std::promise<Clock::time_point>>();
    auto completed_at = completed->get_future();
    const auto tap = shell->add_event_tap([completed](const std::string& name, const nlohmann::json&) {
        if (name == "bv:transcription_completed") completed->set_value(Clock::now());
    });

    bench::BareWhisper bare_whisper(model, bench::BareContext::AsOurLoader, slot);
    const unsigned threads = bench::inference_threads(slot);
    bare_whisper.recognise_secs(speech, threads);  // warm-up: page in the model file
    const double bare = bare_whisper.recognise_secs(speech, threads);
    if (bare <= 0.0) {
        state.SkipWithError("the bare whisper.cpp run failed");
        return;
    }

    for (auto _ : state) {
        const auto start = engine::dictation::start_dictation(services, {});
        if (!start) {
            state.SkipWithError(start.error().display().c_str());
            break;
        }
        const std::string mic = sim->microphone_id;
        (void)sim->audio->play_file(mic, wav);
        // 10 ms blocks of the 48 kHz device, fed in steps the consumer loop
        // keeps up with (its chunk channel holds 200).
        const std::size_t blocks = speech.size() * 3 / 480 + 20;
        for (std::size_t played = 0; played < blocks;) {
            const std::size_t step = std::min<std::size_t>(50, blocks - played);
            for (std::size_t i = 0; i < step; ++i) sim->audio->advance(std::chrono::milliseconds(10));
            played += step;
            const auto limit = Clock::now() + std::chrono::seconds(10);
            while (engine::audio::recording_buffer_len(services.recorder) < played * 480) {
                if (Clock::now() > limit) {
                    state.SkipWithError("the recording did not receive the audio");
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        clock->advance(std::chrono::seconds(5));

        const auto t0 = Clock::now();
        (void)engine::dictation::stop_recording(services);
        if (completed_at.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
            state.SkipWithError("no bv:transcription_completed");
            break;
        }
        const double pipeline = std::chrono::duration<double>(completed_at.get() - t0).count();
        state.SetIterationTime(pipeline);
        state.counters["bare_s"] = bare;
        state.counters["pipeline_s"] = pipeline;
        state.counters["ratio"] = pipeline / bare;
    }
    while (services.recorder.state().kind != engine::audio::AudioStateKind::Idle) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    shell->remove_event_tap(tap);
    app::install_shell(nullptr);
    slot.clear();
}
BENCHMARK(BM_StopToCompletedOverBareRecognition)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
