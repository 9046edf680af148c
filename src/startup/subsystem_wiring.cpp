/*
 * Joins the engine, desktop and start-up modules by filling structs with callbacks and shared
 * references, so that a module reaches another through what it is handed. Little is run here: the
 * functions bind objects created by the caller, and the work happens when a stored callback is
 * called. The pipeline services come first, because command registration and the start-up services
 * take them complete; the start-up services also take the shutdown steps and the repeat-last
 * services. The model backend, history database and recorder recur across the structs and must be
 * the same instances in each. Most lambdas capture by reference, so those objects must outlive the
 * structs.
 */
#include "startup/subsystem_wiring.hpp"

#include "runtime/bench_state.hpp"
#include "commands/shell_services.hpp"
#include "desktop/autostart_commands.hpp"
#include "desktop/desktop_monitors_wiring.hpp"
#include "desktop/file_dialogs.hpp"
#include "desktop/tray/tray_wiring.hpp"
#include "desktop/window_services.hpp"
#include "desktop/fullscreen_monitor.hpp"
#include "desktop/hang_watchdog.hpp"
#include "desktop/process_monitor.hpp"
#include "desktop/tray/tray_icon.hpp"
#include "desktop/global_hotkeys.hpp"
#include "commands/insert_text_command.hpp"
#include "engine/api_engines/api_engines_wiring.hpp"
#include "engine/api_engines/cloud_recognisers.hpp"
#include "engine/gigaam/gigaam_transcribe.hpp"
#include "engine/parakeet/parakeet_transcribe.hpp"
#include "engine/api_engines/llm/llm_commands.hpp"
#include "engine/api_engines/llm/llm_wiring.hpp"
#include "desktop/backend_windows.hpp"
#include "engine/audio/audio_check_commands.hpp"
#include "engine/audio/calibration.hpp"
#include "engine/audio/feedback_sounds.hpp"
#include "engine/dictation/finish_dictation.hpp"
#include "engine/history_save/history_save.hpp"
#include "engine/error_reporting/relay.hpp"
#include "engine/dictation/recording_commands.hpp"
#include "engine/history_save/recording_io.hpp"
#include "engine/dictation/services.hpp"
#include "engine/dictation/stage_contexts.hpp"
#include "engine/dictation/recording_router.hpp"
#include "engine/diagnostics/diagnostics_commands.hpp"
#include "engine/engine_core_handlers.hpp"
#include "engine/file_ops/file_ops_commands.hpp"
#include "engine/file_transcription/file_transcription.hpp"
#include "engine/history/history_command_handlers.hpp"
#include "engine/residency/model_residency.hpp"
#include "engine/models/download/download_commands.hpp"
#include "engine/models/integrity.hpp"
#include "engine/model_commands/model_commands.hpp"
#include "engine/model_commands/model_list.hpp"
#include "engine/model_backend/onnx_backend.hpp"
#include "engine/profiles/profile_commands.hpp"
#include "engine/profiles/profile_overlay.hpp"
#include "engine/router/router.hpp"
#include "service/service.hpp"
#include "settings/settings_flags.hpp"
#include "engine/settings/settings_commands.hpp"
#include "engine/transcription/recognition.hpp"
#include "engine/utility_commands/utility_commands.hpp"
#include "engine/vad/voice_activity_module.hpp"
#include "engine/voice_commands/matcher.hpp"
#include "engine/voice_commands/voice_commands_wiring.hpp"
#include "engine/whisper/whisper_backend.hpp"
#include "hotkeys/hotkey_state.hpp"
#include "hotkeys/ptt_poller.hpp"
#include "perf_test/perf_test_wiring.hpp"
#include "runtime/async_runtime.hpp"
#include "startup/push_to_talk_wiring.hpp"
#include "startup/setup_hook.hpp"
#include "runtime/shutdown.hpp"
#include "startup/sound_and_media_wiring.hpp"
#include "startup/startup_services.hpp"
#include "startup/startup_task.hpp"
#include "engine/audio/audio_control.hpp"
#include "engine/audio/keep_warm.hpp"
#include "engine/audio/media_control.hpp"
#include "engine/streaming/live_preview.hpp"
#include "engine/audio/device_warmup.hpp"
#include "engine/diagnostics/log_manager.hpp"
#include "engine/error_reporting/spool_flush.hpp"
#include "engine/engine_init.hpp"
#include "engine/residency/idle_watcher.hpp"
#include "engine/residency/warmup.hpp"
#include "engine/voice_commands/audit_log.hpp"
#include "engine/voice_commands/voice_commands_cache.hpp"
#include "desktop/display_monitor.hpp"

#include <cstdio>
#include <memory>
#include <utility>

namespace brimvale::startup {
// The result holds references to `models`, so the backend must outlive it and every copy of its
// callbacks. `retry_clock` is captured by value instead, so the cloud callback shares ownership of
// the clock and keeps it alive by itself.
engine::transcription::Recognisers wire_recognisers(
    engine::residency::ModelBackend& models, RequiredShared<engine::http::RetryClock> retry_clock) {
    using engine::audio::SharedAudio;
    using Samples = std::shared_ptr<const std::vector<float>>;
    // Each recognises with the model in the slot of `models`; a backend
    // without the engine has no model to recognise with.
    const engine::transcription::LocalRecognisers local{
        .parakeet = [&models](Samples samples, const SettingsSnapshot& config)
            -> AppResult<engine::recognition_result::TranscriptionResult> {
            // The slot is asked for on every recognition rather than once at wiring time, so the
            // callback works with what the backend holds at that moment. A null pointer becomes an
            // ordinary error result, which lets the caller handle a missing engine like any other
            // failed recognition.
            if (auto* slot = models.parakeet_slot()) {
                // Moving `samples` hands on the shared pointer, not the audio: the vector behind
                // it is const and is never copied here. After this line the lambda's own pointer
                // must not be used.
                return engine::parakeet::transcribe_parakeet(*slot, std::move(samples), config);
            }
            return tl::unexpected(engine::parakeet::parakeet_no_model_error());
        },
        // GigaAM reads no settings while it recognises.
        .gigaam = [&models](Samples samples, const SettingsSnapshot&)
            -> AppResult<engine::recognition_result::TranscriptionResult> {
            if (auto* slot = models.gigaam_slot()) return engine::gigaam::transcribe_gigaam(*slot, std::move(samples));
            return tl::unexpected(engine::gigaam::gigaam_no_model_error());
        },
    };
    // `local` is copied twice, into the dispatch callback and into the `.local` member. Dictation
    // through the dispatch and callers that use the local recognisers directly therefore run the
    // same two functions on the same backend.
    return {
        // Dictation, retry and file transcription go through the cloud
        // dispatch, which hands local service names to the local recognisers.
        .transcribe_with_service =
            [local, &models, retry_clock](service::Service service, SharedAudio audio,
                                          const SettingsSnapshot& config) {
                // `on_device` refers to this call's `config` and to the closure's own copy of
                // `local`, so it is valid just while the call runs. Anything that kept it for
                // later would read a dead reference.
                const auto on_device = [&local, &models, &config](service::Service on, SharedAudio samples) {
                    return engine::transcription::transcribe_locally(local, models, on, std::move(samples), config);
                };
                // `on_device` is the way back from the cloud dispatch to the local engines: for a
                // local service name the dispatch calls it, and transcribe_locally picks the
                // recogniser. The audio is moved in, so `audio` is empty afterwards and cannot be
                // reused for a second attempt here.
                return engine::api_engines::transcribe_with_service(*retry_clock, service, std::move(audio), on_device,
                                                                    {}, config);
            },
        // The model reload is ensure_model_for_service on the services' backend.
        .reload_service_model = [&models](service::Service service, const SettingsSnapshot& config) {
            engine::residency::ensure_model_for_service(models, service, config);
        },
        .local = local,
    };
}

// The caller owns the backend. The wiring functions take it by reference and store that reference
// in their callbacks, so it has to be destroyed after the pipeline services and the start-up,
// shell and router structs.
std::unique_ptr<engine::residency::ModelBackend> make_model_backend() { return std::make_unique<engine::model_backend::OnnxModelBackend>(); }

// Gathers what one dictation needs into a single Services value. The objects in `parts` stay owned
// by the caller, while the clocks are copied as shared handles. Designated initialisers must
// follow the declaration order of Services, so a new member has to be placed here where the struct
// declares it.
engine::dictation::Services wire_pipeline_services(const PipelineParts& parts) {
    auto& platform = parts.platform;
    auto& cues = parts.cues;
    auto& models = parts.models;
    auto& history = parts.history;
    auto& recorder = parts.recorder;
    auto& mute = parts.mute;
    auto& media = parts.media;
    // Copied rather than bound as a reference, like `retry_clock` below, so the services hold the
    // handle itself and do not depend on the one inside `parts`.
    const auto clock = parts.clock;
    auto& insertion_tracker = parts.insertion_tracker;
    auto& last_transcript = parts.last_transcript;
    auto& keep_warm = parts.keep_warm;
    auto& resamplers = parts.resamplers;
    auto& voice_time = parts.voice_time;
    auto& voice_audit = parts.voice_audit;
    const auto retry_clock = parts.retry_clock;
    auto& local_llm = parts.local_llm;
    auto& profiles = parts.profiles;
    auto& bench = parts.bench;
    auto& hotkey_state = parts.hotkey_state;
    // Each call creates a fresh CalibrationCache, so calling this twice gives two caches that know
    // nothing of each other. The router receives a cache through its own parts and sees the
    // pipeline's calibrations just when it is given this one. Likewise `.llm_cancel` is taken from
    // `local_llm`, so the cancel handle and the model it belongs to must not come from different
    // objects.
    return {
        .recorder = recorder,
        .platform = platform,
        .model_backend = models,
        .history_db = history,
        .clock = clock,
        .retry_clock = retry_clock,
        .calibration = std::make_shared<engine::audio::CalibrationCache>(),
        .insertion_tracker = insertion_tracker,
        .last_transcript = last_transcript,
        .keep_warm = keep_warm,
        .resamplers = resamplers,
        .llm_cancel = local_llm.cancel(),
        .local_llm = local_llm,
        .hotkeys = hotkey_state,
        .events = parts.events,
        .profiles = profiles,
        .mute = mute,
        .media = media,
        .cues = cues,
        .bench = bench,
        .live_preview = engine::streaming::default_preview_services(models, recorder, clock, resamplers),
        .start_save = engine::history_save::start_saving_recording,
        .voice_activity = models.voice_activity(),
        .recognisers = wire_recognisers(models, retry_clock),
        .delivery =
            {
                .voice_commands = engine::voice_commands::make_pipeline_matcher(history, platform, voice_time,
                                                                                voice_audit, cues),
                .llm = engine::api_engines::llm::make_llm_postprocessor(history, retry_clock, local_llm),
                .watched_process_running = desktop::process_monitor_target_running,
                .typing_held = [] { return settings_cache::wizard_active() || settings_cache::e2e_mode(); },
                .insertion = std::make_shared<engine::delivery::TypingInserter>(
                    platform, insertion_tracker, hotkey_state,
                    [&cues](const std::string& sound, std::uint64_t volume, const std::string& output_device) {
                        // Gives the inserter a way to sound an error without knowing the cue
                        // player. The inserter is held by a shared pointer and can outlive a
                        // single dictation, while `cues` is a plain reference, so the cue player
                        // must live as long as the last holder of the inserter.
                        play_insertion_error_cue(cues, sound, volume, output_device);
                    }),
            },
        .postprocess_with_mode = engine::api_engines::llm::make_postprocess_with_mode(history, retry_clock, local_llm),
        // The file transcription converts through the outside program.
        .file_transcription = {.converter = nullptr,
                               .llm = engine::api_engines::llm::make_translation_postprocessor(history, retry_clock,
                                                                                               local_llm)},
    };
}

// Fills the router's handler table and installs the error relay. Run it once the services are
// complete and before commands are dispatched, since a command has no handler until its module has
// registered. `services` and `bench` are handed on by reference, so both must stay at the same
// address for as long as the handlers can be called.
void wire_subsystems(engine::router::EngineHandlers& handlers, engine::dictation::Services& services,
                     const engine::voice_commands::VoiceCommandTime& voice_time, runtime::BenchState& bench) {
    // The commands that ask about, load or unload models work on the
    // pipeline's backend, which lives as long as the services.
    auto& models = services.model_backend;
    // The settings commands get a callback that initialises the engine again. It makes the same
    // call as the start-up's `.init_engine`, with the same database and the same clean-up of
    // recordings; change the two together, or a later initialisation would behave differently from
    // the first.
    engine::settings::register_settings_commands(handlers, models, [&history = services.history_db] {
        engine::init_engine(history, engine::history_save::cleanup_old_recordings);
    });
    engine::register_engine_core_handlers(handlers, models);
    engine::file_ops::register_file_ops_commands(handlers, voice_time);
    desktop::register_file_dialog_commands(handlers);
    engine::models::download::register_download_commands(handlers);
    engine::model_commands::register_model_commands(handlers, models);
    // `tray_icon_shown` is handed over without being called, so the utility commands can ask for
    // the tray's state when they need it instead of keeping the value from wiring time, when the
    // tray may not exist yet.
    engine::utility_commands::register_utility_commands(handlers, models, services.history_db, services.recorder,
                                                        services.hotkeys, voice_time, desktop::tray::tray_icon_shown);
    // Profiling report, model recommendation and the start-up log clean-up.
    engine::diagnostics::register_diagnostics_commands(handlers, models);
    // Error reports go to the relay when the user opted in.
    engine::error_reporting::install_error_relay();

    // The other modules' commands; those that work on the services are handed
    // them complete.
    register_audio_output_commands(handlers, services.platform);
    engine::profiles::register_profile_commands(handlers);
    perf_test::register_perf_test_commands(handlers, services, bench);
    engine::dictation::register_recording_commands(handlers, services);
    // The command module does not see the whole pipeline: file_transcriber narrows `services` to
    // what a file transcription uses. history_reprocessing below does the same for running a
    // history entry again.
    engine::file_transcription::register_file_transcription_commands(handlers,
                                                                     engine::dictation::file_transcriber(services));
    engine::history::register_history_commands(handlers, engine::dictation::history_reprocessing(services));
    engine::api_engines::register_service_commands(handlers);
    engine::audio::register_audio_check_commands(handlers, services.recorder, services.platform, services.events);
    engine::api_engines::llm::register_llm_commands(handlers, services.history_db, services.retry_clock,
                                                    services.local_llm);
    // Autostart and the administrator mode.
    desktop::register_autostart_commands(handlers);
    desktop::register_admin_mode_commands(handlers);
}

// Builds the shutdown steps without running any of them; their order at exit is decided by the
// code that calls them. The lambdas hold the idle watcher, hotkey state, display monitor, mute
// state and audit log by reference, so these must still exist when the process goes down. The mute
// state and the watcher must be the ones used while running, or the steps would act on objects
// that were never started.
runtime::ShutdownDeps wire_shutdown_steps(const ShutdownParts& parts) {
    auto& platform = parts.platform;
    auto& mute = parts.mute;
    auto& voice_audit = parts.voice_audit;
    auto& idle_watcher = parts.idle_watcher;
    auto& hotkey_state = parts.hotkey_state;
    auto& display_monitor = parts.display_monitor;
    // `std::fflush(nullptr)` flushes every open C output stream, not just a log file. It is a step
    // separate from `.terminate`, so buffered text reaches its file if the flush is called before
    // the process is ended.
    return {
        .stop_idle_watcher = [&idle_watcher] { idle_watcher.stop(); },
        .stop_process_monitor = [] { desktop::stop_process_monitor(); },
        .cleanup_hotkeys = [&hotkey_state] { hotkeys::cleanup_hotkeys(hotkey_state); },
        .cleanup_display_monitor = [&display_monitor] { display_monitor.cleanup_display_monitor(); },
        .unmute_system_audio = [&platform, &mute] { engine::audio::unmute_system_audio(mute, *platform.system_audio); },
        .close_audit_log = [&voice_audit] { voice_audit.close(); },
        .flush_log = [] { std::fflush(nullptr); },
        .terminate = [] { runtime::hard_terminate(); },
    };
}

desktop::RepeatLastServices wire_repeat_last(const RepeatLastParts& parts) {
    auto& last_transcript = parts.last_transcript;
    auto& clock = parts.clock;
    auto& platform = parts.platform;
    auto& registered = parts.registered;
    auto& hotkey_state = parts.hotkey_state;
    // `.last_transcript` reads the store at each call, so a shortcut registered early still
    // repeats the newest text. `.spawn` moves the task to the blocking pool, which keeps the
    // thread that received the shortcut free while the text is inserted.
    return {
        .last_transcript = [&last_transcript] { return last_transcript.get(); },
        .spawn = [](std::function<void()> task) { runtime::spawn_blocking(std::move(task)); },
        .clock = clock,
        .platform = platform,
        .registered = registered,
        .hotkeys = hotkey_state,
    };
}

// Runs after the pipeline services, the shutdown steps and the repeat-last services exist.
// `services`, `repeat_last` and `handlers` are captured by reference and must neither move nor be
// destroyed while start-up work can run; `shutdown` is copied. Callbacks that need the shell
// services receive them as an argument, so those need not be built yet.
StartupServices wire_startup_services(const StartupParts& parts) {
    auto& shutdown = parts.shutdown;
    auto& services = parts.services;
    auto& repeat_last = parts.repeat_last;
    auto& handlers = parts.handlers;
    auto& idle_watcher = parts.idle_watcher;
    auto& display_monitor = parts.display_monitor;
    auto& fullscreen_monitor = parts.fullscreen_monitor;
    auto& models = services.model_backend;
    auto& recorder = services.recorder;
    return {
        .start_display_monitor = [&display_monitor, &models, &recorder,
                                  &platform = services.platform](std::optional<std::uint64_t>) {
            // The optional number passed by the caller is ignored, and the operations are built
            // when the monitor is started. `platform.audio` is dereferenced at that point, so the
            // platform must have its audio part by then. The monitor started here is stopped by
            // `.cleanup_display_monitor`, which needs the same object.
            display_monitor.start_display_monitor(desktop::default_display_monitor_ops(
                models, *platform.audio, recorder.input_device_memory(), runtime::shutting_down));
        },
        // The watchdog's recovery is the quick exit over the same steps.
        .start_hang_watchdog = [shutdown](std::uint64_t) {
            // `shutdown` is copied into the outer lambda and again into the recovery, so the
            // watchdog keeps its own steps and does not depend on `parts`. The copied steps still
            // refer to the shared monitors and state. The number argument is not used.
            desktop::start_hang_watchdog([shutdown] { runtime::exit_now(shutdown); });
        },
        .start_fullscreen_monitor = [&fullscreen_monitor] { fullscreen_monitor.start_fullscreen_monitor(); },
        .build_tray = [&handlers, &models, &recorder,
                       &last = services.last_transcript](const commands::ShellServices& shell) {
            return desktop::tray::build_tray(handlers, models, recorder, last, shell);
        },
        .reconcile_admin_autostart = desktop::reconcile_admin_autostart_in_background,
        .start_tray_refresh = [&recorder] { desktop::tray::start_tray_icon_refresh(recorder); },
        .on_recording_state_event = [&models, &recorder, &hotkey_state = services.hotkeys](const Json&) {
            // The event's JSON is not read. The handler is given the recorder, models and hotkey
            // state and works from those, so the event serves as a signal that something changed
            // rather than as the source of the new state.
            desktop::tray::on_recording_state_event(models, recorder, hotkey_state);
        },
        // The global-shortcut plug-in registers the shortcuts itself.
        .global_shortcuts = PluginShortcuts{[&repeat_last] { desktop::setup_global_shortcuts(repeat_last); }},
        .start_hotkey_listener = [&services](const commands::ShellServices& shell) {
            // The one callback here that keeps a reference to the whole of `services`, since
            // push-to-talk runs complete dictations. The others capture single members.
            start_push_to_talk(shell, services);
        },
        .drop_voice_command_cache = engine::voice_commands::drop_voice_commands_cache,
        // Both end with the recording store's clean-up of old recordings.
        .init_engine = [&history = services.history_db] {
            engine::init_engine(history, engine::history_save::cleanup_old_recordings);
        },
        .run_history_retention_pass = [&history = services.history_db] {
            // The unqualified name finds the function of this namespace, not the member being
            // initialised, so this does not call itself. It performs one pass; repeating it is up
            // to the start-up task, whose interval of 86,400 seconds is 24 hours.
            run_history_retention_pass(history, engine::history_save::cleanup_old_recordings);
        },
        .autoload_active_model = [&models] { engine::residency::autoload_active_model(models); },
        .warmup_active_model = [&models] { return engine::residency::warmup_active_model(models); },
        .start_idle_watcher = [&idle_watcher, &models, &recorder, &local_llm = services.local_llm] {
            // The dependencies are built at start, so the watcher follows the same recorder and
            // backend as dictation. The local language model is not part of that backend and is
            // therefore unloaded through a callback of its own.
            idle_watcher.start(
                engine::residency::default_idle_watcher_deps(models, recorder, [&local_llm](std::uint64_t limit_secs) {
                    // The watcher passes a bare count of seconds, which becomes a typed duration
                    // here: 600 turns into std::chrono::seconds(600), ten minutes. Passing on the
                    // number without the conversion would lose the unit. The result goes back to
                    // the watcher unchanged.
                    return local_llm.unload_if_idle(std::chrono::seconds(limit_secs));
                }));
        },
        .warmup_audio_device = [&recorder, &platform = services.platform, &clock = *services.clock] {
            // The two dereferences happen at different times. `*services.clock` is evaluated
            // during wiring, so the clock must be set by then, and the closure keeps a reference
            // without sharing ownership. `*platform.audio` is evaluated when the warm-up runs.
            engine::audio::warmup_audio_device(recorder.input_device_memory(), *platform.audio, clock);
        },
        // Hashing reads whole model files: the blocking pool.
        .verify_installed_models = [] { runtime::spawn_blocking(engine::models::verify_installed_models); },
        .cleanup_logs = engine::diagnostics::run_startup_log_cleanup,
        .flush_panic_spool = engine::error_reporting::flush_panic_spool_to_relay,
        .data_folder = parts.data_folder,
    };
}

// Callbacks for the window commands. Two ways of reaching the platform are mixed on purpose:
// running a voice command and inserting text look up the current platform on each call, while the
// display change uses the one from `parts`. A replaced platform is therefore seen by the first two
// and not by the third.
commands::ShellServices wire_shell_services(const ShellParts& parts) {
    auto& shutdown = parts.shutdown;
    auto& repeat_last = parts.repeat_last;
    auto& models = parts.models;
    auto& history = parts.history;
    auto& recorder = parts.recorder;
    auto& platform = parts.platform;
    auto& insertion_clock = parts.insertion_clock;
    auto& voice_time = parts.voice_time;
    const auto retry_clock = parts.retry_clock;
    auto& local_llm = parts.local_llm;
    auto& hotkey_state = parts.hotkey_state;
    auto& fullscreen_monitor = parts.fullscreen_monitor;
    return {
        .mark_ui_thread_busy = [](const std::string& name) { desktop::mark_ui_thread_busy(name); },
        .mark_ui_thread_idle = [] { desktop::mark_ui_thread_idle(); },
        .hotkeys = hotkey_state,
        .events = parts.events,
        .register_repeat_hotkey = [&repeat_last](const std::string& hotkey) {
            // Uses the same `repeat_last` object as the global shortcuts set up at start-up, so a
            // hotkey changed later and the one registered first share their record of what is
            // registered. The result is returned for the caller to report.
            return desktop::register_repeat_hotkey(repeat_last, hotkey);
        },
        // Run by id from the interface, outside any dictation: on the platform
        // installed when the command arrives.
        .run_voice_command = [voice_time](const std::string& id) {
            // `voice_time` is captured by value, so this callback needs nothing from `parts` after
            // wiring.
            return engine::voice_commands::run_voice_command(platform::current_platform(), voice_time, id);
        },
        // The command types through the platform installed when it arrives.
        .insert_text = [&insertion_clock, &hotkey_state, &events = parts.events](
                           const std::string& text, const std::optional<std::string>& method,
                           std::optional<std::int64_t> target, commands::JsonDone done) {
            // The outcome is reported through `done`, not returned. `done` is moved into the
            // command, which from then on is responsible for calling it; this lambda must not
            // touch it again.
            commands::insert_text_command(platform::current_platform(), insertion_clock, hotkey_state, events, text,
                                          method, target, std::move(done));
        },
        .query_autostart = desktop::query_autostart_command,
        .set_autostart_enabled = desktop::set_autostart_command,
        .open_licenses_window = desktop::open_licenses_window,
        .refresh_indicators = [&models, &recorder, &hotkey_state] {
            desktop::tray::refresh_indicators(models, recorder, hotkey_state);
        },
        .set_window_topmost = desktop::set_window_topmost,
        .set_no_activate_style = desktop::set_no_activate_style,
        .is_fullscreen_on_same_monitor = [&fullscreen_monitor](const std::string& label) {
            return fullscreen_monitor.is_fullscreen_on_same_monitor(label);
        },
        .monitor_work_areas = desktop::monitor_work_areas,
        .cursor_position = desktop::cursor_position,
        .start_process_monitor = [&models, &recorder](const std::vector<std::string>& programs,
                                                      commands::JsonDone done) {
            auto started =
                desktop::start_process_monitor(programs, desktop::default_process_monitor_ops(models, recorder));
            // Turns a result that arrives at once into the callback form the shell expects.
            // Success is reported as JSON null, failure as the monitor's error, and exactly one of
            // the two branches calls `done`, before this lambda returns.
            if (started) done(nlohmann::json(nullptr));
            else done(tl::unexpected(started.error()));
        },
        .stop_process_monitor = [] { desktop::stop_process_monitor(); },
        .handle_display_change = [&models, &recorder, &platform](commands::JsonDone done) {
            // Here `done` is passed on instead of being called, because the work continues
            // asynchronously. The backend, platform and recorder must therefore live beyond this
            // call, until the work has finished.
            engine::utility_commands::handle_display_change_async(models, *platform.audio,
                                                                  recorder.input_device_memory(), runtime::shutting_down,
                                                                  std::move(done));
        },
        .improve_clipboard_flow = [&history, retry_clock, &local_llm](commands::BoolDone done) {
            engine::api_engines::llm::improve_clipboard_text_async(history, retry_clock, local_llm, std::move(done));
        },
        .improve_text_and_copy = [&history, retry_clock, &local_llm](const std::string& text,
                                                                     commands::BoolDone done) {
            engine::api_engines::llm::improve_text_and_copy_async(history, retry_clock, local_llm, text,
                                                                  std::move(done));
        },
        .exit_now = [shutdown] { runtime::exit_now(shutdown); },
    };
}

// The router gets narrow read functions instead of the objects behind them. `calibration` is a
// shared handle copied into its callback; the cues, backend and last transcript are references and
// must outlive the router.
engine::router::RouterServices wire_router_services(const RouterParts& parts) {
    auto& handlers = parts.handlers;
    auto& models = parts.models;
    auto& cues = parts.cues;
    const auto calibration = parts.calibration;
    auto& last_transcript = parts.last_transcript;
    auto& llm_cancel = parts.llm_cancel;
    return {
        .handlers = handlers,
        .llm_cancel = llm_cancel,
        .data_folder = parts.data_folder,
        .open_about_window = desktop::open_about_window,
        .preview_sound = [&cues](const std::string& sound_type, std::uint64_t volume) {
            return engine::audio::preview_sound(cues, sound_type, volume);
        },
        .get_device_calibration = [calibration](const std::string& device)
            -> std::optional<engine::router::DeviceCalibration> {
            // A device without a record gives nullopt, which the router can tell apart from a
            // measured level of 0 dB. Otherwise the three values are copied into the router's own
            // type, so the router does not depend on the cache's record type.
            const auto record = calibration->find(device);
            if (!record) return std::nullopt;
            return engine::router::DeviceCalibration{record->noise_floor_db, record->speech_ceiling_db,
                                                     record->sample_count};
        },
        .preview_model_ready = [&models](const std::string& service) {
            // The parameter `service` does not hide the namespace here: a name before `::` is
            // looked up among namespaces and types, not variables. The text is parsed into a
            // service value first, because the readiness check works with that type.
            return engine::model_commands::preview_model_ready(models, service::parse(service));
        },
        .get_last_transcript = [&last_transcript] { return last_transcript.get(); },
        .try_voice_command_match = [](const std::string& text, const std::string& language) -> engine::router::EngineResult {
            return engine::voice_commands::matcher::try_voice_command_match(text, language);
        },
        .open_microphone_privacy_settings = engine::utility_commands::open_microphone_privacy_settings,
        .whisper_gpu_status = [&models] {
            // Asks for the Whisper engine in particular, so a loaded model of another engine does
            // not supply the id reported below.
            const auto loaded = engine::residency::loaded_model_info(models, engine::inference::EngineKind::Whisper);
            // The id is nullopt when no Whisper model is loaded. The explicit
            // std::optional<std::string> is needed because both branches of the conditional must
            // share a type, and a plain string and std::nullopt have none in common.
            return engine::router::WhisperGpuStatus{engine::residency::whisper_model_on_gpu(models),
                                                    engine::residency::whisper_gpu_fallback_reason(models),
                                                    loaded ? std::optional<std::string>(loaded->id) : std::nullopt};
        },
    };
}

}  // namespace brimvale::startup
