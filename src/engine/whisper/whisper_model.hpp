#pragma once
// Whisper models: the GGML file for a model id, loading it with an ordered
// list of device attempts (GPU first, CPU last, as `whisper_accelerator`
// allows), the flash-attention decision per GPU, and WhisperSlot, the slot
// the loader fills and transcription and the live preview read. Each model
// backend owns one (WhisperModelBackend::whisper_slot).
// Log targets `brimvale_lib::engine::whisper` and
// `brimvale_lib::engine::whisper::model_loader` (file lookup).

#include "errors/app_error.hpp"
#include "engine/inference/gpu_devices.hpp"
#include "engine/inference/inference_lock.hpp"
#include "engine/models/model_files.hpp"
#include "settings/settings_snapshot.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

struct whisper_context;
struct whisper_state;

namespace brimvale::engine::whisper {

// One whisper.cpp decoding state with the lock one inference holds for its
// whole run. It keeps its context alive.
struct WhisperDecodingState {
    inference::InferenceLock lock;
    whisper_state* state = nullptr;
    std::shared_ptr<whisper_context> context;
    ~WhisperDecodingState();
};

struct LoadedWhisperModel {
    std::string model_name;
    std::string model_path;
    // Set when a model meant for the GPU runs on the CPU.
    std::optional<std::string> gpu_fallback_reason;
    // A GPU attempt failed and the CPU attempt won after it (the GPU may
    // still hold memory or be busy): inference then runs on fewer threads.
    // Not set when there simply was no GPU to try.
    bool cpu_after_gpu_failure = false;
    std::shared_ptr<WhisperDecodingState> shared_state;
    std::shared_ptr<whisper_context> context;
    bool on_gpu = false;
};

struct WhisperLoadAttempt {
    std::string label;
    std::optional<std::int32_t> vulkan_device;    // handed to whisper.cpp: ggml's number for the device
    std::optional<std::int32_t> classify_device;  // Vulkan loader index, only for the flash-attention lookup
    bool use_gpu = false;

    bool operator==(const WhisperLoadAttempt&) const = default;
};

inline constexpr const char* kNoVulkanReason = "No Vulkan device available — whisper is running on CPU";

// The GGML file of a model id: `custom_model_path` when it names a regular
// file inside the allowed roots (file_access::validate_user_path's), else
// "ggml-<id>.bin", "<id>.bin", "ggml-model-whisper-<id>.bin" in the models
// folder, else a ".bin" whose stem without "ggml-" and "model-whisper-" is the
// id. Nothing when none exists. `config` is the settings `custom_model_path`
// is read from (a dictation's own, or the settings of now).
std::optional<std::filesystem::path> resolve_whisper_model_path(const std::string& model_id,
                                                                const SettingsSnapshot& config);
using models::resolve_whisper_model_path;

// The attempts for an accelerator ("cpu", "gpu", anything else = auto) and a
// `gpu_device` value; `select` is `select_gpu_for_vulkan` and `to_ggml` turns
// a Vulkan loader index into ggml's number for that device
// (`ggml_vulkan_device`).
using GgmlDeviceOf = std::function<std::optional<std::int32_t>(std::uint32_t)>;
std::vector<WhisperLoadAttempt> build_whisper_load_attempts(
    const std::string& accelerator, const std::string& gpu_device, bool vulkan_pinned,
    const std::function<inference::GpuSelection(const std::string&)>& select, const GgmlDeviceOf& to_ggml);

// `whisper_flash_attn` "on"/"off" decide; otherwise true for a listed GPU
// unless it is an NVIDIA RTX 50 series, false without a device.
bool resolve_whisper_flash_attn(bool has_device, std::int32_t vulkan_index);
bool resolve_whisper_flash_attn(bool has_device, std::int32_t vulkan_index, const std::vector<inference::GpuDevice>& gpus);

// What a GPU attempt runs on: whisper.cpp takes ggml's GPU device number
// `vulkan_device` (0 when absent) and quietly runs on the CPU when ggml has no
// such device. True when ggml has it among `ggml_gpu_count` GPU devices.
bool gpu_attempt_has_device(const WhisperLoadAttempt& attempt, std::size_t ggml_gpu_count);

// Where a loaded model runs, from the winning attempt and the texts of the
// attempts that failed before it: on the GPU when a GPU attempt won with a
// listed Vulkan GPU and a ggml device; on the CPU with the reason "no Vulkan
// device" when a GPU attempt won without one; on the CPU after a GPU failure
// (the first failure is the reason) when the CPU attempt won after failures.
// A machine with no GPU device at all (`gpu_present` false) runs on the CPU as
// it should: no fallback, no reason.
struct WhisperPlacement {
    bool on_gpu = false;
    std::optional<std::string> gpu_fallback_reason;
    bool cpu_after_gpu_failure = false;

    bool operator==(const WhisperPlacement&) const = default;
};
WhisperPlacement whisper_placement(const WhisperLoadAttempt& won, const std::vector<std::string>& failures,
                                   bool vulkan_gpu_listed, std::size_t ggml_gpu_count, bool gpu_present);

// The error of a GPU attempt that has no device while no CPU attempt follows.
inline constexpr const char* kNoGgmlDeviceError = "no Vulkan device that ggml can use";

// The loaded Whisper model of one model backend, behind a reader-writer lock:
// a load swaps the model in under the write lock, readers copy it under the
// read lock (the copy shares the context and the decoding state, so a
// recognition running on it keeps the model alive while a load replaces or
// an unload drops it). Also counts the dictations in a row that could not
// have the model's shared decoding state. Safe from any thread.
class WhisperSlot {
public:
    // A copy of the model (handles shared); nothing when empty.
    std::optional<LoadedWhisperModel> model() const;
    // Like model(), waiting at most `limit` for the read lock; false when the
    // lock could not be had in time (a load or unload holds it).
    bool model_within(std::chrono::milliseconds limit, std::optional<LoadedWhisperModel>& out) const;
    bool on_gpu() const;
    std::optional<std::string> gpu_fallback_reason() const;
    // True when the loaded model runs on the CPU after a failed GPU attempt.
    bool cpu_after_gpu_failure() const;
    // Puts `model` in; the one it held is released after the lock.
    void replace(LoadedWhisperModel model);
    // Empties the slot; the model is freed once no inference holds it.
    void clear();

    // Dictations in a row that ran on a one-off state because the shared one
    // stayed busy (see transcribe_whisper). Shared, so that an inference
    // abandoned at its time-out still counts on it after the slot is gone.
    using Streak = std::shared_ptr<std::atomic<std::uint32_t>>;
    const Streak& fallback_streak() const { return fallback_streak_; }

private:
    mutable std::shared_timed_mutex lock_;
    std::optional<LoadedWhisperModel> model_;
    Streak fallback_streak_ = std::make_shared<std::atomic<std::uint32_t>>(0);
};

// Loads the model and installs it in `slot`; on failure the slot keeps what
// it had. The device attempts and flash attention follow
// `whisper_accelerator`, `gpu_device` and `whisper_flash_attn` of `config`;
// the form without it reads the settings now. Blocking; callers serialise
// loads.
AppResult<void> load_whisper_model(WhisperSlot& slot, const std::string& model_path, const std::string& model_name);
AppResult<void> load_whisper_model(WhisperSlot& slot, const std::string& model_path, const std::string& model_name,
                                   const SettingsSnapshot& config);

}  // namespace brimvale::engine::whisper
