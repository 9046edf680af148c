#pragma once
// The GigaAM model: its folder for a model id, its vocabulary, its ONNX
// session opened by an ordered list of execution-provider attempts, and
// GigaamSlot, the slot the loader fills and transcription reads. Each ONNX
// model backend owns one (OnnxModelBackend::gigaam_slot).
// Log targets `brimvale_lib::engine::gigaam` and
// `brimvale_lib::engine::gigaam::model_loader`.

#include "errors/app_error.hpp"
#include "engine/inference/gpu_devices.hpp"
#include "engine/inference/inference_lock.hpp"
#include "engine/inference/model_load_errors.hpp"
#include "engine/inference/onnx_model_slot.hpp"
#include "engine/inference/onnx_session.hpp"
#include "settings/settings_snapshot.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::engine::gigaam {

// The session and the lock one inference holds for its whole run.
struct GigaamSession {
    inference::InferenceLock inference;
    std::unique_ptr<Ort::Session> session;
};

struct LoadedGigaamModel {
    std::string model_name;
    std::string model_path;
    std::shared_ptr<GigaamSession> session;
    std::shared_ptr<const std::vector<std::string>> vocab;
    std::size_t blank_idx = 0;
    bool on_gpu = false;
};

struct GigaamSessionAttempt {
    std::string label;
    inference::ExecutionProvider provider = inference::ExecutionProvider::Cpu;
    std::optional<std::int32_t> device;

    bool operator==(const GigaamSessionAttempt&) const = default;
};

// Intra-op threads of a GigaAM session: default_thread_count(2, 8, 8).
inline constexpr unsigned kGigaamMinThreads = 2;
inline constexpr unsigned kGigaamMaxThreads = 8;
inline constexpr unsigned kGigaamFallbackThreads = 8;

// The loaded GigaAM model of one model backend, behind its lock. A copy
// shares the session and the vocabulary, so a recognition running on it
// keeps them alive while a load replaces the slot's model or clear drops it.
// Safe from any thread.
using GigaamSlot = inference::OnnxModelSlot<LoadedGigaamModel>;

using GpuSelector = std::function<inference::GpuSelection(const std::string& gpu_device)>;

// The attempts for a provider choice: "CPU" alone for Cpu; for DirectMl the
// chosen GPU, then the automatic GPU when it differs (unless gpu_device is
// "auto" or the choice fell back), then "CPU (final fallback)" only for the
// accelerator "auto".
std::vector<GigaamSessionAttempt> build_gigaam_attempts(inference::ExecutionProvider provider, const std::string& accelerator,
                                                        const std::string& gpu_device, const GpuSelector& select);

// Loads the folder into `slot` (left as it was on failure). Blocking.
// `config` is the settings of the dictation or request it loads for (its
// `gpu_device`).
AppResult<void> load_gigaam_model(GigaamSlot& slot, const std::filesystem::path& dir, const std::string& model_name,
                                  const std::string& accelerator, const SettingsSnapshot& config);
// The same with the GPU selection supplied (tests).
AppResult<void> load_gigaam_model(GigaamSlot& slot, const std::filesystem::path& dir, const std::string& model_name,
                                  const std::string& accelerator, const SettingsSnapshot& config,
                                  const GpuSelector& select);

}  // namespace brimvale::engine::gigaam
