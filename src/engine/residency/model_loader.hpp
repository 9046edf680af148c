#pragma once
// What model residency needs from the recognisers, the model scans and the
// voice-activity step: their loaded-model slots, loaders, file resolvers and
// checks. Each recogniser subsystem fills its part (the Whisper backend owns
// the Whisper slot its loader fills, the ONNX backend the Parakeet and GigaAM
// slots); the program builds one backend in startup::Program and hands it by reference
// to everything that asks about or loads models; tests hand fakes or
// backends of their own. The backend also owns the load guard and the
// inference counters of its models, so every reader of one backend sees the
// same loads and inferences, and no other backend's.
//
// Every member has a neutral answer here (nothing installed, nothing loaded,
// a load that fails with "<Engine> recogniser is not part of this build"), so
// an implementation overrides only what its subsystem owns. Members are
// called from blocking-pool threads and must be safe from any thread.

#include "errors/app_error.hpp"
#include "engine/inference/engine_state.hpp"
#include "engine/residency/residency_state.hpp"
#include "settings/settings_snapshot.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brimvale::engine::audio {
class VoiceActivity;
}  // namespace brimvale::engine::audio
namespace brimvale::engine::whisper {
class WhisperSlot;
}  // namespace brimvale::engine::whisper
namespace brimvale::engine::inference {
template <class Model>
class OnnxModelSlot;
}  // namespace brimvale::engine::inference
namespace brimvale::engine::parakeet {
struct LoadedParakeetModel;
using ParakeetSlot = inference::OnnxModelSlot<LoadedParakeetModel>;
}  // namespace brimvale::engine::parakeet
namespace brimvale::engine::gigaam {
struct LoadedGigaamModel;
using GigaamSlot = inference::OnnxModelSlot<LoadedGigaamModel>;
}  // namespace brimvale::engine::gigaam

namespace brimvale::engine::residency {

// The model a slot holds: its id and its file (Whisper) or folder.
struct LoadedModelInfo {
    std::string id;
    std::filesystem::path path;

    bool operator==(const LoadedModelInfo&) const = default;
};

class ModelBackend {
public:
    // The load guard's clock is the system clock, or `now_ms` (tests).
    ModelBackend() = default;
    explicit ModelBackend(EngineClock now_ms) : load_guard_(std::move(now_ms)) {}
    virtual ~ModelBackend() = default;
    ModelBackend(const ModelBackend&) = delete;
    ModelBackend& operator=(const ModelBackend&) = delete;

    // --- Residency state of this backend's models ---
    // One load at a time, with the queued load request.
    ModelLoadGuard& load_guard() { return load_guard_; }
    // The engines transcribing now, which an unload must not interrupt.
    InferenceCounters& inference() { return inference_; }
    // Unix milliseconds of the engine's clock (the load guard's).
    std::uint64_t now_ms() const { return load_guard_.now_ms(); }

    // --- Loaded-model slots (whisper_slot, parakeet_slot, gigaam_slot) ---
    // The slot's model, copied under the slot's lock; nothing when empty.
    virtual std::optional<LoadedModelInfo> loaded_model(inference::EngineKind kind);
    // Loaded Whisper model only: whether it runs on a GPU, and why it does
    // not although one was wanted ("No Vulkan device available — ...").
    virtual bool whisper_on_gpu();
    virtual std::optional<std::string> whisper_gpu_fallback_reason();
    // Empties the slot, releasing the model (the caller has checked that no
    // inference of that kind runs). Emptying an empty slot is fine.
    virtual void clear_slot(inference::EngineKind kind);
    // The Whisper slot this backend's loader fills and its recognitions (the
    // dictation's dispatch, the live preview, the warm-up) read; nothing
    // here: a backend without Whisper has no model to recognise with, and a
    // recognition then answers as for an empty slot.
    virtual whisper::WhisperSlot* whisper_slot();
    // The same for Parakeet and GigaAM: the slots the dictation's Parakeet
    // and GigaAM recognisers and the warm-up read; nothing here.
    virtual parakeet::ParakeetSlot* parakeet_slot();
    virtual gigaam::GigaamSlot* gigaam_slot();

    // --- Model ids, files and folders ---
    // The lookups read `custom_model_path` from `config` (the settings of the
    // dictation or request they look up for).
    virtual std::optional<std::filesystem::path> resolve_whisper_model_path(const std::string& model_id,
                                                                            const SettingsSnapshot& config);
    virtual std::optional<std::filesystem::path> resolve_parakeet_model_dir(const std::string& model_id,
                                                                            const SettingsSnapshot& config);
    virtual std::optional<std::filesystem::path> resolve_gigaam_model_dir(const std::string& model_id,
                                                                          const SettingsSnapshot& config);
    // The installed GGML files, in directory order.
    virtual std::vector<std::filesystem::path> list_ggml_model_files();
    // The folder holding an engine's models ("parakeet", "gigaam").
    virtual std::filesystem::path engine_models_dir(const std::string& engine);
    // Checks before loading; the error's display text goes to the interface.
    virtual AppResult<void> check_whisper_model_file(const std::filesystem::path& path);
    virtual AppResult<void> check_parakeet_model_dir(const std::filesystem::path& dir);
    virtual AppResult<void> check_gigaam_model_dir(const std::filesystem::path& dir);
    // The file names a Parakeet catalogue entry lists (`find_parakeet_model`);
    // nothing when the id is not in the catalogue.
    virtual std::optional<std::vector<std::string>> parakeet_catalog_files(const std::string& model_id);
    // A Whisper catalogue row's size in bytes (`find_whisper_model`); nothing
    // when the id is not in the catalogue.
    virtual std::optional<std::uint64_t> whisper_catalog_size(const std::string& model_id);

    // --- Loaders: fill the slot, replacing what it held ---
    // The loaders take their device choices (and Whisper its flash-attention
    // choice, Parakeet the custom model path's decoder and precision) from
    // `config` (the settings of the dictation or request they load for).
    virtual AppResult<void> load_whisper_model(const std::filesystem::path& path, const std::string& model_id,
                                               const SettingsSnapshot& config);
    virtual AppResult<void> load_parakeet_model(const std::filesystem::path& dir, const std::string& accelerator,
                                                const std::string& model_id, const SettingsSnapshot& config);
    virtual AppResult<void> load_gigaam_model(const std::filesystem::path& dir, const std::string& model_id,
                                              const std::string& accelerator, const SettingsSnapshot& config);

    // --- Voice activity (silence removal) ---
    // Whether `config` turns voice activity on (the pre-load after a model load).
    virtual bool silence_removal_enabled(const SettingsSnapshot& config);
    virtual AppResult<void> load_vad_model();
    // The voice-activity step whose model load_vad_model loads, for the
    // dictation's audio preparation; nothing here (no silence removal).
    virtual audio::VoiceActivity* voice_activity();

    // --- Inference for the warm-up: the engine's ordinary transcription
    // entry on mono f32 samples at 16 kHz; the transcript is discarded. ---
    virtual tl::expected<void, std::string> transcribe(inference::EngineKind kind, const std::vector<float>& samples_16k);

private:
    ModelLoadGuard load_guard_;
    InferenceCounters inference_;
};

}  // namespace brimvale::engine::residency
