#pragma once
// Which local speech model is resident, and bringing the right one in without
// the user asking: the loaded-model queries, the auto-load of the active
// engine's model with its fallbacks (one at a time: each claims the
// backend's ModelLoadGuard), and the events
// `bv:model_loaded`, `bv:model_load_error`, `bv:no_models_available`,
// `bv:gpu_fallback`, `bv:cpu_downgrade` and the "Loading model" progress.
//
// Every operation blocks: callers run it on the blocking pool. The slots,
// loaders and scans are those of the backend given: the program builds one
// in startup::Program and hands it to the pipeline (Services::model_backend) and to
// every other area that asks about or loads models.
// Log targets `brimvale_lib::engine::model_autoload`,
// `brimvale_lib::engine::dispatch`, `brimvale_lib::engine::cpu_downgrade`.

#include "engine/inference/engine_state.hpp"
#include "engine/residency/model_loader.hpp"
#include "service/service.hpp"
#include "settings/settings_snapshot.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace brimvale::engine::residency {

// --- Queries ---
bool is_engine_model_loaded(ModelBackend& backend, inference::EngineKind kind);
std::optional<LoadedModelInfo> loaded_model_info(ModelBackend& backend, inference::EngineKind kind);
// A Whisper model is loaded and runs on a GPU.
bool whisper_model_on_gpu(ModelBackend& backend);
std::optional<std::string> whisper_gpu_fallback_reason(ModelBackend& backend);
// The active engine's slot holds a model.
bool is_active_model_loaded(ModelBackend& backend);
// Cloud services answer true; "whisper-cpp", "parakeet", "gigaam" answer
// their slot; anything else warns (naming the text) and answers the Whisper
// slot.
bool is_service_model_loaded(ModelBackend& backend, std::string_view service);
// The same for `service`, chosen by `config`, whose `service` setting names
// an Unknown one in the warning.
bool is_service_model_loaded(ModelBackend& backend, service::Service service, const SettingsSnapshot& config);
// The model's file or folder, looked up by its engine with the custom model
// path of `config`.
std::optional<std::filesystem::path> resolve_model_files(ModelBackend& backend, const std::string& model_id,
                                                         const SettingsSnapshot& config);
// The id of a GGML file: its stem without a leading "ggml-".
std::string model_id_from_ggml_file(const std::filesystem::path& file);

// --- Auto-load ---
// The loads read which model to load and how from `config`: `model_size`,
// `parakeet_model`, `gigaam_model`, `ort_accelerator`, `custom_model_path`
// (the file and folder lookups), `gpu_device`, the Whisper loader's
// `whisper_accelerator` and `whisper_flash_attn`, the CPU-downgrade settings
// (`whisper_cpu_downgrade_enabled`, `whisper_cpu_model`) and `vad_enabled`
// (the voice-activity model's pre-load after a load). A
// dictation hands its own snapshot, so a setting changed while it runs
// reaches only the next dictation; the forms without `config` read the
// settings as they are now. Syncing `model_size` to the model that was
// loaded still writes the live settings.
void autoload_active_model(ModelBackend& backend);
void autoload_active_model(ModelBackend& backend, const SettingsSnapshot& config);
void autoload_whisper_model(ModelBackend& backend);
void autoload_whisper_model(ModelBackend& backend, const SettingsSnapshot& config);
void autoload_parakeet_model(ModelBackend& backend);
void autoload_parakeet_model(ModelBackend& backend, const SettingsSnapshot& config);
void autoload_gigaam_model(ModelBackend& backend);
void autoload_gigaam_model(ModelBackend& backend, const SettingsSnapshot& config);
// Loads what a transcription with `service` is about to need, unless a load
// runs already on `backend` or the model that `config` selects is resident.
void ensure_model_for_service(ModelBackend& backend, service::Service service, const SettingsSnapshot& config);
// `bv:gpu_fallback` {model, reason} when the loaded Whisper model fell back
// to the CPU.
void emit_gpu_fallback(ModelBackend& backend, const std::string& model_id);
// `bv:cpu_downgrade` {current, target, target_installed} when a CPU-bound
// Whisper model has a lighter catalogue alternative; the form without
// `config` reads the settings now.
void check_cpu_downgrade(ModelBackend& backend);
void check_cpu_downgrade(ModelBackend& backend, const SettingsSnapshot& config);

}  // namespace brimvale::engine::residency
