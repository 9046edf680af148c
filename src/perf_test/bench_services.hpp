#pragma once
// What the performance test reaches outside itself, passed in so that tests
// can run it over fakes of the model residency and the recogniser, a
// simulated GPU list and a stand-in child program. The real services are
// built at start-up (perf_test_wiring.cpp) and handed to the commands.

#include "errors/app_error.hpp"
#include "engine/audio/preprocess.hpp"
#include "engine/inference/gpu_devices.hpp"
#include "service/service.hpp"
#include "engine/recognition_result/transcription_result.hpp"
#include "platform/captured_run.hpp"
#include "settings/settings_snapshot.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::perf_test {

using Json = nlohmann::json;

// How long a device benchmark child may run before it is killed.
inline constexpr std::chrono::milliseconds kChildTimeout{std::chrono::seconds(300)};

struct BenchServices {
    // the recorder's state is Idle.
    std::function<bool()> audio_idle;
    // A model load holds the model backend's load guard
    // (ModelLoadGuard::in_progress).
    std::function<bool()> model_load_in_progress;
    // The model residency calls; each blocks. An exception from the load is
    // its abnormal end.
    std::function<void()> unload_active_model;
    std::function<void()> autoload_active_model;
    std::function<bool()> is_active_model_loaded;
    // The id of the model in the active engine's slot.
    std::function<std::optional<std::string>()> active_model_id;
    // The model id's own files are installed.
    std::function<bool(const std::string& model_id)> model_files_installed;
    // Its answer is not used.
    std::function<void()> warmup_active_model;
    // `transcribe_with_service` with the settings of the moment.
    std::function<AppResult<engine::recognition_result::TranscriptionResult>(
        service::Service service, engine::audio::SharedAudio audio, const SettingsSnapshot& config)>
        transcribe;
    std::function<std::vector<engine::inference::GpuDevice>()> enumerate_gpus;
    // Whether the loaded model of the active engine runs on a GPU: false when
    // it runs on the CPU (a GPU-or-CPU setting that fell back, no GPU at all),
    // nothing when that is not known. Optional: unset reads as not known.
    std::function<std::optional<bool>()> active_model_on_gpu;
    std::function<std::optional<std::filesystem::path>(const std::string& model_id)> resolve_whisper_model_path;
    // `resolve_whisper_flash_attn` for a GPU with this Vulkan index.
    std::function<bool(std::uint32_t vulkan_index)> resolve_whisper_flash_attn;
    // The running executable; nothing when it cannot be found.
    std::function<std::optional<std::filesystem::path>()> executable_path;
    std::function<std::filesystem::path()> temp_dir;
    // Starts a program directly and waits for it (platform::run_captured).
    platform::CapturedRunner run_child;
    std::chrono::milliseconds child_timeout = kChildTimeout;
    // The whole file, or the system's error text.
    std::function<tl::expected<std::vector<std::uint8_t>, std::string>(const std::filesystem::path&)> read_file;
    std::function<std::filesystem::path()> recordings_dir;
    std::function<void(const std::string& event, const Json& payload)> emit;
    // A monotonic clock.
    std::function<std::chrono::nanoseconds()> now;
    // Runs a task of the test (the test itself, a roll-back) in the background.
    std::function<void(std::function<void()>)> spawn;
};

}  // namespace brimvale::perf_test
