#pragma once
// Connects the subsystems at start-up: the settings commands, the Whisper
// model backend, the recording commands and the other modules' commands over
// the collaborators of the dictation pipeline (`services`, which the program
// builds complete once in startup::Program and which outlives every command and task);
// and builds the router's, the shell's and the start-up's services and the
// shutdown's steps. This is the whole production wiring: a test that calls
// it sees what the program has.
// Called once, before the setup hook runs and before the first command can
// arrive.

#include "runtime/shutdown.hpp"
#include "startup/startup_services.hpp"

#include "runtime/bench_state.hpp"
#include "engine/audio/audio_control.hpp"
#include "engine/audio/feedback_player.hpp"
#include "engine/audio/media_control.hpp"
#include "engine/dictation/services.hpp"
#include "engine/residency/idle_watcher.hpp"
#include "engine/profiles/profile_overlay.hpp"
#include "engine/voice_commands/audit_log.hpp"
#include "engine/voice_commands/voice_command_time.hpp"
#include "app/events.hpp"
#include "desktop/global_hotkeys.hpp"

namespace brimvale::engine::router {
class EngineHandlers;
struct RouterServices;
}  // namespace brimvale::engine::router

namespace brimvale::commands {
struct ShellServices;
}  // namespace brimvale::commands

namespace brimvale::desktop {
class DisplayMonitor;
class FullscreenMonitor;
}  // namespace brimvale::desktop

namespace brimvale::startup {

// Every module's engine-command handlers go into `handlers`, the one table
// the router reads, which outlives every command and task; the settings
// reactions' model load is routed through it too. The commands that ask
// about, load or unload models (model list and loads, deletion and warm-up,
// settings reactions, diagnostics, the benchmarks) work on
// `services.model_backend`; the system information and the voice-command
// log's opening find today's audit file by `voice_time`; the output devices
// are listed from `services.platform`; the performance test runs and is
// cancelled on `bench` (the one the pipeline's recording start checks), which
// outlives every command and task too.
void wire_subsystems(engine::router::EngineHandlers& handlers, engine::dictation::Services& services,
                     const engine::voice_commands::VoiceCommandTime& voice_time, runtime::BenchState& bench);

// The program's model backend: the Whisper backend, extended by the ONNX
// recognisers and the voice-activity model.
std::unique_ptr<engine::residency::ModelBackend> make_model_backend();

// The recognisers: the cloud dispatch over the on-device Parakeet and GigaAM
// recognisers (Whisper is the local dispatch's own), each on-device
// recognition run on the models of `models` and counted on its inference
// counters (the backend outlives the value), the cloud requests' retries
// waiting on `retry_clock`; the model reload is the engine core's.
engine::transcription::Recognisers wire_recognisers(
    engine::residency::ModelBackend& models, RequiredShared<engine::http::RetryClock> retry_clock);

// What the dictation pipeline is built over: the program's own services,
// built once in startup::Program. Every member outlives every command and
// task that holds the pipeline.
struct PipelineParts {
    platform::Platform& platform;  // the voice commands act on it
    engine::audio::FeedbackPlayer& cues;  // on the platform's output; the voice commands' confirmation cue
    // make_model_backend's; its voice-activity module is the one the audio
    // preparation detects speech with.
    engine::residency::ModelBackend& models;
    engine::history::HistoryDb& history;
    engine::audio::Recorder& recorder;
    engine::audio::SystemMute& mute;  // the one the shutdown's unmute reads
    engine::audio::MediaPause& media;
    RequiredShared<engine::audio::AudioClock> clock;  // every time-out of a recording
    text_insertion::InsertionTracker& insertion_tracker;
    engine::delivery::LastTranscript& last_transcript;
    engine::audio::KeepWarm& keep_warm;  // the microphone's
    // The preparation, the WAV reading and the live preview convert with it.
    engine::audio::ResamplerCache& resamplers;
    const engine::voice_commands::VoiceCommandTime& voice_time;  // the voice commands wait and stamp on it
    engine::voice_commands::audit_log::VoiceAuditLog& voice_audit;
    // The retries of the cloud recognisers', the LLM step's, the history
    // re-refinement's and the file translation's requests.
    RequiredShared<engine::http::RetryClock> retry_clock;
    // Their local generations; the LLM step and the file translation
    // register on its cancel flag (Services::llm_cancel).
    engine::api_engines::llm::LocalLlm& local_llm;
    engine::profiles::ProfileOverlay& profiles;  // a dictation's profile is laid over the settings here
    runtime::BenchState& bench;  // a start is refused while a performance test runs
    hotkeys::HotkeyState& hotkey_state;  // read by the delivery, the insertion and the recording
    Events& events;
};

// The pipeline's collaborators, complete: the recording's calls, the saving
// stage, the recognisers, delivery's modules, the history's re-refinement and
// the file transcription's translating LLM. The microphones' calibration
// cache is made here, one for the value.
engine::dictation::Services wire_pipeline_services(const PipelineParts& parts);

// The handlers of `handlers` (the table wire_subsystems filled, which outlives
// the value) and the calls the engine command router makes for the commands it
// answers itself, each the owning subsystem's own: the about window, the cue
// preview, the stored device calibration, the live preview's model check, the
// last transcript, the voice-command dry run, the microphone privacy settings
// and the Whisper model's GPU status; the model questions are answered from
// `models` and the preview plays on `cues`, which both outlive the value; the
// stored calibration is read from `calibration` (the pipeline's,
// Services::calibration) and the last transcript from `last_transcript`, which
// outlives the value too; `cancel_llm_postprocess` fires `llm_cancel` (the
// pipeline's, Services::llm_cancel), which outlives it as well, and
// `get_data_folder_status` answers `data_folder`, the program's, which
// outlives it too.
struct RouterParts {
    const engine::router::EngineHandlers& handlers;
    engine::residency::ModelBackend& models;
    engine::audio::FeedbackPlayer& cues;
    RequiredShared<engine::audio::CalibrationCache> calibration;
    const engine::delivery::LastTranscript& last_transcript;
    engine::llm_step::LlmCancel& llm_cancel;
    const data_folder_status::DataFolderStatus& data_folder;
};
engine::router::RouterServices wire_router_services(const RouterParts& parts);

// What the shell commands, the tray's callbacks, the setup hook and the event
// listeners call, each the owning subsystem's own: the UI-thread watchdog
// markers, insertion and the repeat hotkey, voice commands, autostart, the
// licences window, the indicators, the window flags, monitors and cursor,
// the process monitor, the display change, the LLM step's clipboard flows
// and the quick exit. The repeat hotkey types over `repeat_last`; the tray's
// model list, the process monitor's unload and the display change's warm-up
// work on `models`; the clipboard flows record their LLM usage in `history`;
// the indicators and the process monitor's unload read the recording from
// `recorder`, and the display change's microphone warm-up opens a microphone
// of `platform` (the pipeline's), looked up through the recorder's input
// device memory; the `insert_text` command waits on `insertion_clock`. All
// six outlive the value. A voice command run by id
// waits with `voice_time`; the clipboard flows' LLM retries wait on
// `retry_clock` and their local generations run on `local_llm`, which
// outlives the value. The hotkey commands, the tray's pause and the settings
// reaction work on `hotkey_state`, which the `insert_text` command and the
// indicators read too; it outlives the value. The full-screen question is
// answered by `fullscreen_monitor` (the one the set-up starts), which
// outlives the value too.
struct ShellParts {
    const runtime::ShutdownDeps& shutdown;
    const desktop::RepeatLastServices& repeat_last;
    engine::residency::ModelBackend& models;
    engine::history::HistoryDb& history;
    engine::audio::Recorder& recorder;
    platform::Platform& platform;
    text_insertion::InsertionClock& insertion_clock;
    const engine::voice_commands::VoiceCommandTime& voice_time;
    RequiredShared<engine::http::RetryClock> retry_clock;
    engine::api_engines::llm::LocalLlm& local_llm;
    hotkeys::HotkeyState& hotkey_state;
    desktop::FullscreenMonitor& fullscreen_monitor;
    Events& events;
};
commands::ShellServices wire_shell_services(const ShellParts& parts);

// What the repeat-last shortcut types and where: `last_transcript` (the one
// delivery records), inserted through `platform` on the blocking pool with
// the waits on `clock`, the shortcut kept in `registered`, typing only while
// `hotkey_state` is armed, into its last target window; all five outlive
// the value.
struct RepeatLastParts {
    const engine::delivery::LastTranscript& last_transcript;
    text_insertion::InsertionClock& clock;
    platform::Platform& platform;
    desktop::RepeatHotkeySlot& registered;
    const hotkeys::HotkeyState& hotkey_state;
};
desktop::RepeatLastServices wire_repeat_last(const RepeatLastParts& parts);

// The shutdown's steps, each the owning subsystem's own: the idle watcher
// (`idle_watcher`, the one the start-up task starts, stopped),
// the process monitor, the hotkeys' poller (stopped through `hotkey_state`),
// the display monitor (`display_monitor`, the one the set-up starts), the
// output mute (undone on `platform`, the one a dictation muted, when `mute`
// says this program muted it), the voice-command audit log (`voice_audit`,
// the one the pipeline's matcher writes to, closed), the log flush and the
// process's end. `mute`, `voice_audit`, `idle_watcher`, `hotkey_state` and
// `display_monitor` outlive the value.
struct ShutdownParts {
    platform::Platform& platform;
    engine::audio::SystemMute& mute;
    engine::voice_commands::audit_log::VoiceAuditLog& voice_audit;
    engine::residency::IdleWatcher& idle_watcher;
    hotkeys::HotkeyState& hotkey_state;
    desktop::DisplayMonitor& display_monitor;
};
runtime::ShutdownDeps wire_shutdown_steps(const ShutdownParts& parts);

// What the setup hook, the start-up task and the event listeners call, each
// the owning subsystem's own: the display, hang and fullscreen monitors (the
// hang watchdog recovers through the quick exit over `shutdown`), the tray,
// the administrator autostart, the global shortcuts, the voice commands'
// cache, push-to-talk (the poller, and the taker of its actions over
// `services`, which outlives it), the microphone warm-up, the model check,
// the log clean-up and the held crash records' flush, and the active
// model's automatic load, warm-up and idle watcher over
// `services.model_backend` (the watcher, started on `idle_watcher`, which
// outlives the value, also counts idle time on `services.recorder` and
// unloads `services.local_llm`). The tray's
// microphone switch, the display monitor's and the start-up's microphone
// warm-ups look the device up through the input device memory of
// `services.recorder`. The shortcuts' repeat-last types over `repeat_last`,
// and the tray's profile switch is routed through `handlers`; both outlive
// the value. The display monitor started is `display_monitor` (the one the
// shutdown cleans up) and the fullscreen monitor `fullscreen_monitor` (the
// one the shell's full-screen question asks); both outlive the value too, as
// does `data_folder`, the start's write probe that the start-up task announces.
struct StartupParts {
    const runtime::ShutdownDeps& shutdown;
    engine::dictation::Services& services;
    const desktop::RepeatLastServices& repeat_last;
    const engine::router::EngineHandlers& handlers;
    engine::residency::IdleWatcher& idle_watcher;
    desktop::DisplayMonitor& display_monitor;
    desktop::FullscreenMonitor& fullscreen_monitor;
    const data_folder_status::DataFolderStatus& data_folder;
};
StartupServices wire_startup_services(const StartupParts& parts);

}  // namespace brimvale::startup
