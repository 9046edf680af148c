#include "startup/subsystem_wiring.hpp"

#include "commands/shell_services.hpp"
#include "desktop/desktop_monitors_wiring.hpp"
#include "desktop/tray/tray_wiring.hpp"
#include "desktop/window_services.hpp"
#include "engine/api_engines/api_engines_wiring.hpp"
#include "engine/api_engines/llm/llm_commands.hpp"
#include "engine/api_engines/llm/llm_wiring.hpp"
#include "engine/audio/audio_check_commands.hpp"
#include "engine/audio/history_handover.hpp"
#include "engine/error_reporting/relay.hpp"
#include "engine/audio/process_recording.hpp"
#include "engine/audio/processing_host.hpp"
#include "engine/audio/recording_commands.hpp"
#include "engine/audio/recording_hooks.hpp"
#include "engine/audio/recording_io.hpp"
#include "engine/audio/recording_router.hpp"
#include "engine/diagnostics/diagnostics_commands.hpp"
#include "engine/engine_core_handlers.hpp"
#include "engine/file_ops/file_ops_commands.hpp"
#include "engine/file_transcription/file_transcription.hpp"
#include "engine/history/history_command_handlers.hpp"
#include "engine/model_residency.hpp"
#include "engine/models/download/download_commands.hpp"
#include "engine/models/integrity.hpp"
#include "engine/models/model_commands.hpp"
#include "engine/onnx_backend.hpp"
#include "engine/profiles/profile_commands.hpp"
#include "engine/router/router.hpp"
#include "engine/settings/settings_commands.hpp"
#include "engine/transcription/transcription_task.hpp"
#include "engine/utility_commands/utility_commands.hpp"
#include "engine/voice_commands/voice_commands_wiring.hpp"
#include "engine/whisper/whisper_backend.hpp"
#include "hotkeys/ptt_state.hpp"
#include "perf_test/perf_test_wiring.hpp"
#include "hotkeys/ptt_tasks.hpp"
#include "async_runtime.hpp"
#include "startup/keep_warm_wiring.hpp"
#include "startup/shutdown.hpp"
#include "startup/sound_and_media_wiring.hpp"
#include "startup/startup_services.hpp"
#include "text_insertion/global_hotkeys.hpp"
#include "text_insertion/insertion_services.hpp"

#include <utility>

namespace brimvale::startup {
namespace {

void wire_recording_core() {
    using namespace engine::audio;
    RecordingHooks hooks = recording_hooks();
    hooks.models.service_model_loaded = [](const std::string& service) {
        return engine::is_service_model_loaded(service);
    };
    hooks.models.load_in_progress = [] { return engine::model_load_in_progress(); };
    hooks.models.load_elapsed_secs = [] { return engine::model_load_elapsed_secs(); };
    hooks.models.reload_service_model = [](const std::string& service) { engine::ensure_model_for_service(service); };
    hooks.models.model_files_installed = [](const std::string& model_id) {
        return engine::resolve_model_files(model_id).has_value();
    };
    hooks.process_recording = [](ProcessRequest r) {
        return process_recording(r.target_hwnd, std::move(r.samples), r.generation, r.sample_rate,
                                 default_processing_host(), std::move(r.dictation));
    };
    hooks.ptt_is_recording = [] { return hotkeys::is_recording(); };
    engine::audio::install_recording_hooks(std::move(hooks));
    engine::router::update_router_services([](engine::router::RouterServices& s) {
        s.whisper_gpu_status = [] {
            const auto loaded = engine::whisper_loaded_model_info();
            return engine::router::WhisperGpuStatus{engine::whisper_model_on_gpu(), engine::whisper_gpu_fallback_reason(),
                                                    loaded ? std::optional<std::string>(loaded->id) : std::nullopt};
        };
    });
    // After the hooks: the pipeline merges its retry hook into them.
    engine::transcription::install_transcription_pipeline(engine::audio::start_saving_recording);
    text_insertion::set_last_transcript_provider([] { return engine::audio::get_last_transcript(); });
}

}  // namespace

void install_subsystem_wiring() {
    engine::settings::install_settings_commands();
    // The Whisper backend, extended by the ONNX recognisers and the voice-activity model.
    engine::install_local_recognisers();
    engine::install_engine_core_handlers();
    engine::file_ops::install_file_ops_commands();
    engine::models::download::install_download_commands();
    engine::models::install_model_commands();
    engine::utility_commands::install_utility_commands();
    // Profiling report, model recommendation and the start-up log clean-up.
    engine::diagnostics::install_diagnostics_commands();
    // Error reports go to the relay when the user opted in.
    engine::error_reporting::install_error_relay();
    text_insertion::install_text_insertion_services();

    wire_recording_core();
    // After the recording core: fills its mute, media and cue slots.
    install_sound_and_media_services();
    // After the recording core: fills its keep-warm and live-preview slots.
    install_keep_warm_and_preview();
    // After the recording core: fills the profile slots of the hooks it installed.
    engine::profiles::install_profiles();
    // After the recording core: fills its benchmark slot.
    perf_test::install_perf_test();
    engine::audio::install_recording_commands();
    engine::file_transcription::install_file_transcription();
    engine::history::install_history_commands();
    engine::api_engines::install_service_commands();
    engine::audio::install_audio_check_commands();
    engine::api_engines::install_cloud_recognisers();
    engine::api_engines::llm::install_llm_commands();
    engine::api_engines::llm::install_llm_postprocessing();
    hotkeys::install_recording_backend(with_keep_warm({
        .start_recording = [](const nlohmann::json& params) { return engine::audio::start_recording(params); },
        .stop_recording = [] { return engine::audio::stop_recording(); },
        .cancel_recording = [] { return engine::audio::cancel_recording(); },
    }));

    engine::voice_commands::install_voice_commands();
    desktop::install_window_services();
    // The tray icon and menu, the settings, About and licences windows.
    desktop::tray::install_tray_services();
    // Hang watchdog, display and fullscreen monitors, administrator mode.
    desktop::install_desktop_monitors();

    commands::update_shell_services([](commands::ShellServices& s) { s.exit_now = [] { exit_now(); }; });
    update_startup_services([](StartupServices& s) {
        s.setup_global_shortcuts = [] { text_insertion::setup_global_shortcuts(); };
        s.cleanup_hotkeys = [] { text_insertion::cleanup_hotkeys(); };
        // Hashing reads whole model files: the blocking pool.
        s.verify_installed_models = [] { runtime::spawn_blocking(engine::models::verify_installed_models); };
    });
}

}  // namespace brimvale::startup
