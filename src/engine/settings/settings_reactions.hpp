#pragma once
// What the running engine does at once when certain settings change: a new
// recogniser (`engine`, `service`) re-initialises the engine, a new compute
// device (`gpu_device`, `whisper_accelerator`, `ort_accelerator`) reloads
// the resident speech model, and in a bulk update a new model does too.
// Runs inside the settings commands after the settings update lock is released
// and after their `bv:settings_changed` events; only the model reload is a
// task of its own, which the command does not wait for.
// Log target `brimvale_lib::engine::settings`.

#include "errors/app_error.hpp"
#include "engine/inference/gpu_devices.hpp"
#include "engine/residency/model_loader.hpp"
#include "engine/router/engine_handlers.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

namespace brimvale::engine::settings {

using Json = nlohmann::json;

// The calls the reactions make. The settings commands are handed them when
// they are registered; tests hand their own.
struct ReactionHooks {
    // Throws when the re-initialisation ends without a result (its text is
    // the task failure's text).
    std::function<void()> init_engine;
    std::function<inference::GpuChangeEffect(const std::string& previous, const std::string& current, const std::string& service)>
        gpu_change_effect;
    std::function<bool(const std::string& service)> is_service_model_loaded;
    // Starts the load of `params` ({"model_id"}) and answers through `done`.
    std::function<void(const Json& params, std::function<void(AppResult<Json>)> done)> load_model;
    // Where the model reload task runs.
    std::function<void(std::function<void()>)> spawn;
};
// The engine's own: `init_engine` as the start-up wiring hands it in,
// gpu_change_effect, is_service_model_loaded over `backend` (both outlive the
// hooks), the `load_model` engine command through the router with the
// handlers of `handlers` (which outlives the hooks too) and the blocking
// pool.
ReactionHooks default_reaction_hooks(const router::EngineHandlers& handlers, residency::ModelBackend& backend,
                                     std::function<void()> init_engine);

// Why an engine re-initialisation ended without a result: its text and the
// kind of its cause (a missing file not_found, an unreadable or full disk
// storage, anything else internal).
struct InitFailure {
    std::string text;
    ErrorCode kind = ErrorCode::Internal;
};

// Runs the engine re-initialisation; its failure when it ended without a
// result.
std::optional<InitFailure> reinitialise_engine(const ReactionHooks& hooks);

// Whether the resident model must be reloaded after `gpu_device` changed
// from `previous`; emits `bv:gpu_reload_skipped` or `bv:gpu_restart_required`.
bool apply_gpu_device_change(const ReactionHooks& hooks, const std::string& previous);

// Starts the model reload task: `changed_key` for set_setting's form, nothing
// for the bulk form. The task holds its own copy of `hooks`.
void start_hot_reload_model(const ReactionHooks& hooks, std::optional<std::string> changed_key);
// The task's body (runs where it is called).
void hot_reload_model_task(const ReactionHooks& hooks, const std::optional<std::string>& changed_key);

// set_setting's reactions for `key` (gpu_previous: gpu_device before the
// write). Fails only with the Engine error "Engine init failed: {}".
AppResult<void> react_to_setting(const ReactionHooks& hooks, const std::string& key, const std::string& gpu_previous);
// bulk_update_settings' reactions.
AppResult<void> react_to_batch(const ReactionHooks& hooks, const Json& updates, const std::string& gpu_previous,
                               bool model_size_changed);

}  // namespace brimvale::engine::settings
