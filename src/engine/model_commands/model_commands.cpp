/*
 * Binds each model command to the function that answers it and decides where that function runs. A
 * direct handler returns its result to the router at once, while an awaited one receives a
 * Completion, moves the work to the blocking pool and calls the completion from there. The
 * handlers stay in the table after registration, and those that need the backend hold a reference
 * to it, not a copy. Loading, unloading, importing, linking and the hub search are awaited; the
 * remaining commands answer directly.
 */
#include "engine/model_commands/model_commands.hpp"

#include "runtime/async_runtime.hpp"
#include "engine/models/custom_models.hpp"
#include "engine/models/external_import.hpp"
#include "engine/models/external_models.hpp"
#include "engine/models/hub_search.hpp"
#include "engine/model_commands/model_list.hpp"
#include "engine/model_commands/model_load_commands.hpp"
#include "engine/router/params.hpp"
#include "engine/router/router.hpp"
#include "platform/platform.hpp"

#include <filesystem>

namespace brimvale::engine::model_commands {
namespace {

// Both fields are best effort: a program path or working directory that cannot be read leaves its
// field at the default, and the scan still runs with what is known. The error_code form of
// current_path keeps a deleted working directory from throwing here.
models::LegacyScanInputs legacy_scan_inputs() {
    models::LegacyScanInputs inputs;
    if (auto exe = platform::current_platform().processes->current_exe()) inputs.exe = *exe;
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) inputs.cwd = std::move(cwd);
    return inputs;
}

}  // namespace

void register_model_commands(router::EngineHandlers& handlers, residency::ModelBackend& backend) {
    using router::AwaitedHandler;
    using router::Completion;
    using router::DirectHandler;
    using router::EngineCommand;
    handlers.add(EngineCommand::GetAvailableModels,
                           DirectHandler([&backend](const Json&) -> router::EngineResult { return get_available_models(backend); }));
    handlers.add(EngineCommand::GetModels,
                 DirectHandler([&backend](const Json&) -> router::EngineResult { return get_models(backend); }));
    handlers.add(EngineCommand::GetModelsDiskSpace,
                 DirectHandler([](const Json&) -> router::EngineResult { return get_models_disk_space(); }));
    handlers.add(EngineCommand::CheckModelStatus, DirectHandler([&backend](const Json& params) -> router::EngineResult {
                     return check_model_status(backend, params);
                 }));
    // A load waits for the model; it runs on the blocking pool, the answer
    // follows when this request's loads (and the queued ones) are over.
    handlers.add(EngineCommand::LoadModel, AwaitedHandler([&backend](const Json& params, Completion done) {
                     // The id is checked before the hop, so a malformed request is answered at
                     // once and takes no pool thread. The worker then owns its string and does not
                     // depend on `params`, which is only a reference here.
                     auto id = load_request_model_id(params);
                     if (!id) return done(tl::unexpected(std::move(id.error())));
                     runtime::spawn_blocking([&backend, id = std::move(*id), done = std::move(done)] {
                         done(load_model(backend, id));
                     });
                 }));
    handlers.add(EngineCommand::UnloadModel, AwaitedHandler([&backend](const Json&, Completion done) {
                     // Unloading blocks, so it goes to the pool as well. There is no parameter to
                     // check first: the target is the active engine's model.
                     runtime::spawn_blocking([&backend, done = std::move(done)] { done(unload_model(backend)); });
                 }));
    handlers.add(EngineCommand::ScanExternalModels, DirectHandler([](const Json& params) -> router::EngineResult {
                     return models::scan_external_models(params, models::process_environment());
                 }));
    handlers.add(EngineCommand::FindExternalEngineModels,
                 DirectHandler([](const Json&) -> router::EngineResult {
                     return models::find_external_engine_models(models::process_environment());
                 }));
    handlers.add(EngineCommand::FindLegacyModelsRoots, DirectHandler([](const Json&) -> router::EngineResult {
                     return models::find_legacy_models_roots(legacy_scan_inputs(), models::process_environment());
                 }));
    handlers.add(EngineCommand::AddCustomModel, DirectHandler(models::add_custom_model));
    handlers.add(EngineCommand::RemoveCustomModel, DirectHandler(models::remove_custom_model));
    handlers.add(EngineCommand::GetCustomModels, DirectHandler(models::get_custom_models));
    // Imports and links copy files of up to a few gigabytes: on the blocking pool.
    // The hub search waits up to 15 s for the hub: there too.
    for (auto [command, handler] : {std::pair{EngineCommand::ImportExternalModel, &models::import_external_model},
                                    std::pair{EngineCommand::LinkExternalModel, &models::link_external_model},
                                    std::pair{EngineCommand::SearchModels, &models::search_models}}) {
        handlers.add(command, AwaitedHandler([handler](const Json& params, Completion done) {
                         // The worker outlives this call, so it takes copies of the function
                         // pointer and of `params`. The current command is read before the hop and
                         // carried along for the scope below.
                         runtime::spawn_blocking([handler, command = router::current_command(), params,
                                                  done = std::move(done)] {
                             // Declared ahead of the call so that it covers both the handler and
                             // the completion, and ends after `done` has returned.
                             const router::CommandScope scope(command);
                             done(handler(params));
                         });
                     }));
    }
}

}  // namespace brimvale::engine::model_commands
