#pragma once
// Which local speech model is resident, and bringing the right one in without
// the user asking: the one-load-at-a-time guard (the load flag that
// model_load_in_progress() reads, its start time and the queued load request), the loaded-model queries, the
// auto-load of the active engine's model with its fallbacks, and the events
// `bv:model_loaded`, `bv:model_load_error`, `bv:no_models_available`,
// `bv:gpu_fallback`, `bv:cpu_downgrade` and the "Loading model" progress.
//
// Every operation blocks: callers run it on the blocking pool. The slots,
// loaders and scans are those of the backend given: the program builds one
// in run() and hands it to the pipeline (Services::model_backend) and to
// every other area that asks about or loads models.
// Log targets `brimvale_lib::engine::model_autoload`,
// `brimvale_lib::engine::dispatch`, `brimvale_lib::engine::cpu_downgrade`.

#include "engine/engine_state.hpp"
#include "engine/model_loader.hpp"
#include "settings_snapshot.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <string_view>

namespace brimvale::engine {

// Unix milliseconds of the engine's clock (the system clock unless a test
// installed another; 0 before 1970).
std::uint64_t engine_now_ms();
// Tests: installs a clock (an empty function: back to the system clock).
void set_engine_clock_for_testing(std::function<std::uint64_t()> now_ms);

// --- Load guard ---
// True when the caller may load (no other load was running); it must then
// call end_model_load when its load ends. A refused caller must not call it.
// Prefer ModelLoadSlot, which cannot leave the flag set.
bool begin_model_load();
// Clears the queued load request and then the load flag.
void end_model_load();

// The right to load a model, held for one load: `claim` answers one only when
// no other load runs, and the load ends (end_model_load) when it is destroyed,
// however the caller leaves (an early return or an exception).
class ModelLoadSlot {
public:
    static std::optional<ModelLoadSlot> claim();
    ~ModelLoadSlot();
    ModelLoadSlot(ModelLoadSlot&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    ModelLoadSlot(const ModelLoadSlot&) = delete;
    ModelLoadSlot& operator=(const ModelLoadSlot&) = delete;
    ModelLoadSlot& operator=(ModelLoadSlot&&) = delete;

private:
    ModelLoadSlot() = default;
    bool held_ = true;
};
// Claims the load like begin_model_load when none runs; otherwise, in the
// same locked step, makes `model_id` the queued request (replacing any
// earlier one) and runs `on_queued` while the lock is still held.
bool begin_model_load_or_queue(const std::string& model_id, const std::function<void()>& on_queued);
// The owner's step after a load: takes the queued request out; when there is
// none, ends the load (clears the load flag) in the same locked step.
std::optional<std::string> take_queued_model_load_or_end();
// The automated-run pause before every model load
// (BRIMVALE_TEST_MODEL_LOAD_DELAY_MS), so a queue can be watched from
// outside; nothing outside that mode.
void pause_before_model_load();
// The load flag, read without a lock.
bool model_load_in_progress();
// Whole seconds since the running load began; nothing when no load runs.
std::optional<std::uint64_t> model_load_elapsed_secs();
// Holds the load guard still for its lifetime: no load can begin, be queued
// or end while it lives (the model-load mutex, which guards the flag
// transitions, the start time and the queued load request, is held only for those
// updates and never across a load). For work that must not overlap a load
// starting, such as unloading and deleting a model's files. It does not wait
// for a running load to end.
class ModelLoadStateHold {
public:
    ModelLoadStateHold();
    ModelLoadStateHold(const ModelLoadStateHold&) = delete;
    ModelLoadStateHold& operator=(const ModelLoadStateHold&) = delete;
    // Clears the load flag and the queued load request: the reset of a
    // load taken as wedged.
    void clear_load_in_progress();

private:
    std::lock_guard<std::mutex> lock_;
};

// --- Queries ---
bool is_engine_model_loaded(ModelBackend& backend, EngineKind kind);
std::optional<LoadedModelInfo> loaded_model_info(ModelBackend& backend, EngineKind kind);
// A Whisper model is loaded and runs on a GPU.
bool whisper_model_on_gpu(ModelBackend& backend);
std::optional<std::string> whisper_gpu_fallback_reason(ModelBackend& backend);
// The active engine's slot holds a model.
bool is_active_model_loaded(ModelBackend& backend);
// Cloud services answer true; "whisper-cpp", "parakeet", "gigaam" answer
// their slot; anything else warns and answers the Whisper slot.
bool is_service_model_loaded(ModelBackend& backend, std::string_view service);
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
// runs already or the model that `config` selects is resident.
void ensure_model_for_service(ModelBackend& backend, std::string_view service, const SettingsSnapshot& config);
// `bv:gpu_fallback` {model, reason} when the loaded Whisper model fell back
// to the CPU.
void emit_gpu_fallback(ModelBackend& backend, const std::string& model_id);
// `bv:cpu_downgrade` {current, target, target_installed} when a CPU-bound
// Whisper model has a lighter catalogue alternative; the form without
// `config` reads the settings now.
void check_cpu_downgrade(ModelBackend& backend);
void check_cpu_downgrade(ModelBackend& backend, const SettingsSnapshot& config);

// Tests only: clears the guard, the queue and the clock.
void reset_model_residency_for_testing();

}  // namespace brimvale::engine
