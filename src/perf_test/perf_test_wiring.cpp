/*
 * Connects the benchmark to the running application. `real_bench_services` wraps the recorder, the
 * model backend, the recognisers and the platform calls in a `BenchServices` of plain functions,
 * and `register_perf_test_commands` puts the three commands over that one object. The functions
 * hold references into the dictation services, and the handlers hold one to the state, so both
 * must outlive the handlers and any test still running.
 */
#include "perf_test/perf_test_wiring.hpp"

#include "app/app_handle.hpp"
#include "runtime/async_runtime.hpp"
#include "runtime/bench_state.hpp"
#include "data/data_paths.hpp"
#include "engine/audio/audio_state.hpp"
#include "engine/dictation/services.hpp"
#include "engine/inference/engine_state.hpp"
#include "engine/residency/model_residency.hpp"
#include "engine/residency/model_unload.hpp"
#include "engine/inference/onnx_session.hpp"
#include "engine/router/router.hpp"
#include "engine/transcription/recognition.hpp"
#include "engine/residency/warmup.hpp"
#include "engine/whisper/whisper_model.hpp"
#include "headless/services.hpp"
#include "perf_test/perf_test.hpp"
#include "platform/captured_run.hpp"

#include <unistd.h>

#include <array>
#include <filesystem>

namespace brimvale::perf_test {
namespace {

namespace fs = std::filesystem;

// The link names the running binary whatever the working directory or the way it was started.
// Empty when the link cannot be read.
std::optional<fs::path> running_executable() {
    std::error_code ec;
    auto path = fs::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) return std::nullopt;
    return path;
}

// Most functions look up their answer at call time, so they follow model and settings changes made
// during a test. They capture the recorder and the backend by reference: copying the result, as
// each test does, does not copy those.
BenchServices real_bench_services(const engine::dictation::Services& services) {
    BenchServices s;
    s.audio_idle = [&recorder = services.recorder] {
        return recorder.state().kind == engine::audio::AudioStateKind::Idle;
    };
    auto& models = services.model_backend;
    s.model_load_in_progress = [&models] { return models.load_guard().in_progress(); };
    s.unload_active_model = [&models, &recorder = services.recorder] { engine::residency::unload_active_model(models, recorder); };
    s.autoload_active_model = [&models] { engine::residency::autoload_active_model(models); };
    s.is_active_model_loaded = [&models] { return engine::residency::is_active_model_loaded(models); };
    // Asks about the engine active at the moment of the call; empty when that engine has no model
    // loaded. The models axis compares this id with the one it wanted.
    s.active_model_id = [&models]() -> std::optional<std::string> {
        auto info = engine::residency::loaded_model_info(models, engine::inference::active_engine());
        if (!info) return std::nullopt;
        return info->id;
    };
    // Resolves the files against the settings current at each call, without loading anything.
    s.model_files_installed = [&models](const std::string& id) {
        return engine::residency::resolve_model_files(models, id, SettingsSnapshot::current()).has_value();
    };
    s.warmup_active_model = [&models] { (void)engine::residency::warmup_active_model(models); };
    s.transcribe = [&services](service::Service service, engine::audio::SharedAudio audio,
                               const SettingsSnapshot& config) {
        return services.recognisers.transcribe_with_service(service, std::move(audio), config);
    };
    s.enumerate_gpus = [] { return engine::inference::enumerate_gpus(); };
    // Whisper knows where its loaded model runs; the ONNX engines run on the
    // CPU wherever no GPU provider exists (always on Linux).
    s.active_model_on_gpu = [&models]() -> std::optional<bool> {
        // Three answers are possible: Whisper reports on its own model, an ONNX engine without
        // DirectML is certainly on the CPU, and one with DirectML stays unknown. `device_used`
        // treats unknown as the device asked for.
        if (engine::inference::active_engine() == engine::inference::EngineKind::Whisper) return engine::residency::whisper_model_on_gpu(models);
        if (!engine::inference::onnx::directml_available()) return false;
        return std::nullopt;
    };
    s.resolve_whisper_model_path = [](const std::string& id) {
        return engine::whisper::resolve_whisper_model_path(id, SettingsSnapshot::current());
    };
    s.resolve_whisper_flash_attn = [](std::uint32_t vulkan_index) {
        return engine::whisper::resolve_whisper_flash_attn(true, static_cast<std::int32_t>(vulkan_index));
    };
    s.executable_path = running_executable;
    s.temp_dir = [] {
        std::error_code ec;
        // The error-code form does not throw when no usable temporary directory is found; "/tmp"
        // is then used.
        auto dir = fs::temp_directory_path(ec);
        return ec ? fs::path("/tmp") : dir;
    };
    s.run_child = platform::run_captured;
    // The reader is taken out once, here, and kept in the function; the wrapper only turns the
    // path into the string it expects.
    s.read_file = [read = headless::real_headless_services().read_file](const fs::path& path) {
        return read(path.string());
    };
    s.recordings_dir = [] { return data_paths::recordings_dir(); };
    s.emit = [](const std::string& event, const Json& payload) { app::emit_event(event, payload); };
    // A steady clock, so a change of the system time during a run cannot distort a duration. Its
    // epoch is arbitrary: only differences between two readings mean something.
    s.now = [] { return std::chrono::steady_clock::now().time_since_epoch(); };
    // The test blocks while it loads and recognises: it runs on the blocking
    // pool, so the task workers stay free.
    s.spawn = [](std::function<void()> task) { runtime::spawn_blocking(std::move(task)); };
    return s;
}

}  // namespace

void register_perf_test_commands(engine::router::EngineHandlers& handlers, engine::dictation::Services& services,
                                 runtime::BenchState& state) {
    using engine::router::DirectHandler;
    using engine::router::EngineCommand;
    // Built once; the handlers share it for the life of the router.
    const auto bench = std::make_shared<const BenchServices>(real_bench_services(services));
    // The handler returns as soon as the task is spawned; the results arrive later as events. The
    // task works on its own copy of the bench services.
    handlers.add(
        EngineCommand::RunPerfTest,
        DirectHandler([bench, &state](const Json& params) { return run_perf_test(state, *bench, params); }));
    // Needs only the state, since cancelling touches no model. The return type is spelled out
    // because `cancel_perf_test` gives plain JSON, which has to become an `EngineResult`.
    handlers.add(
        EngineCommand::CancelPerfTest,
        DirectHandler([&state](const Json&) -> engine::router::EngineResult { return cancel_perf_test(state); }));
    // Runs to its end inside the handler, with no task and without looking at the running flag, so
    // it also answers during a test.
    handlers.add(
        EngineCommand::FindLargestRecording,
        DirectHandler([bench](const Json&) -> engine::router::EngineResult { return find_largest_recording(*bench); }));
}

}  // namespace brimvale::perf_test
