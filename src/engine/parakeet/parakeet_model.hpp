#pragma once
// The Parakeet model: the TDT or CTC recogniser loaded with an ordered list
// of execution providers, and ParakeetSlot, the slot the loader fills and
// transcription reads. Each ONNX model backend owns one
// (OnnxModelBackend::parakeet_slot).
// Log targets `brimvale_lib::engine::parakeet` and
// `brimvale_lib::engine::parakeet::model_loader`.

#include "errors/app_error.hpp"
#include "engine/inference/gpu_devices.hpp"
#include "engine/inference/inference_lock.hpp"
#include "engine/inference/model_load_errors.hpp"
#include "engine/inference/onnx_model_slot.hpp"
#include "engine/parakeet/model_folder.hpp"
#include "settings/settings_snapshot.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace brimvale::engine::parakeet {

enum class ParakeetKind { Tdt, Ctc };

// The recogniser and the lock one inference holds for its whole run.
struct ParakeetRecognizer {
    inference::InferenceLock inference;
    std::variant<TdtModel, CtcModel> model;
};

struct LoadedParakeetModel {
    std::string model_name;
    std::string model_path;
    std::shared_ptr<ParakeetRecognizer> recognizer;
    bool on_gpu = false;
};

// Intra-op threads: default_thread_count(2, 6, 8).
inline constexpr unsigned kParakeetMinThreads = 2;
inline constexpr unsigned kParakeetMaxThreads = 6;
inline constexpr unsigned kParakeetFallbackThreads = 8;

// Tdt or Ctc: by the folder's decoder-joint file when it is the custom model
// path of `config`, else by the id ("ctc" in it, or "parakeet-small", is CTC).
ParakeetKind parakeet_kind(const std::filesystem::path& dir, const std::string& model_id,
                           const SettingsSnapshot& config);

// Which files of a folder holding both precisions an id loads: the int8 ones
// (and only they) for an id ending in "-int8", else the full-precision ones.
// The custom model path loads its folder's files in file order, whatever the id.
Precision parakeet_precision(const std::string& model_id);

// The loaded Parakeet model of one model backend, behind its lock. A copy
// shares the recogniser, so a recognition running on it keeps it alive while
// a load replaces the slot's model or clear drops it. Safe from any thread.
using ParakeetSlot = inference::OnnxModelSlot<LoadedParakeetModel>;

using GpuSelector = std::function<inference::GpuSelection(const std::string& gpu_device)>;

// Loads the folder into `slot` (left as it was on failure). Blocking.
// `config` is the settings of the dictation or request it loads for: the
// custom model path (which decides the decoder and the precision, as above)
// and the `gpu_device` of a DirectML attempt.
AppResult<void> load_parakeet_model(ParakeetSlot& slot, const std::filesystem::path& dir, const std::string& model_id,
                                    const std::string& accelerator, const SettingsSnapshot& config);
// The same with the GPU selection supplied (tests).
AppResult<void> load_parakeet_model(ParakeetSlot& slot, const std::filesystem::path& dir, const std::string& model_id,
                                    const std::string& accelerator, const SettingsSnapshot& config,
                                    const GpuSelector& select);

}  // namespace brimvale::engine::parakeet
