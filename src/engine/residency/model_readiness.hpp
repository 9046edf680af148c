#pragma once
// Before the microphone opens, the model that the selected service needs
// must be in memory: a recording that no recogniser can take is useless. A
// missing model is loaded at once on the blocking pool; cloud services pass.
// Log target `brimvale_lib::engine::audio::recording_lifecycle`.

#include "errors/app_error.hpp"
#include "engine/audio/audio_state.hpp"
#include "engine/residency/model_loader.hpp"
#include "service/service.hpp"
#include "settings/settings_snapshot.hpp"

#include <string>

namespace brimvale::engine::residency {

// Errors: ModelLoading "Model is loading, please wait…", Engine "Model
// auto-load task failed: {}", ModelLoad "Model failed to load. …" or "No model
// loaded. Download and activate a model first.".
// `models` is the pipeline's model backend (Services::model_backend): its
// slots say what is loaded, its load guard whether a load runs, and the
// missing model is loaded into it (ensure_model_for_service); a model loaded
// here counts as engine activity of `recorder`; `config` is the starting
// dictation's settings, which choose the model that is loaded and the one
// whose files decide between the last two errors.
AppResult<void> ensure_model_ready_for_recording(ModelBackend& models, audio::Recorder& recorder, service::Service service,
                                                 const SettingsSnapshot& config);

// "Model is loading, please wait ({}s)…" with the elapsed seconds of the
// load on `models` when known and not 0, else "Model is loading, please wait.".
std::string model_loading_message(ModelBackend& models);

}  // namespace brimvale::engine::residency
