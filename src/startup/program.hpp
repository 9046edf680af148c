#pragma once
// The program's long-lived values, built once by its constructor in the order each
// needs the ones before it: the dictation pipeline's collaborators and what
// they are wired from, the engine commands' table (filled here, before the
// first command can arrive), the monitors, the shutdown's steps and the
// services of the router, the shell, the setup hook and the start-up task.

#include "runtime/bench_state.hpp"
#include "commands/shell_services.hpp"
#include "data/data_folder_status.hpp"
#include "desktop/display_monitor.hpp"
#include "desktop/fullscreen_monitor.hpp"
#include "engine/audio/audio_control.hpp"
#include "engine/audio/feedback_player.hpp"
#include "engine/audio/media_control.hpp"
#include "engine/dictation/services.hpp"
#include "engine/residency/idle_watcher.hpp"
#include "engine/profiles/profile_overlay.hpp"
#include "engine/router/engine_handlers.hpp"
#include "engine/router/router.hpp"
#include "engine/voice_commands/audit_log.hpp"
#include "engine/voice_commands/voice_command_time.hpp"
#include "app/events.hpp"
#include "hotkeys/hotkey_state.hpp"
#include "platform/platform.hpp"
#include "runtime/shutdown.hpp"
#include "startup/startup_services.hpp"
#include "desktop/global_hotkeys.hpp"
#include "text_insertion/insertion_tracker.hpp"
#include "text_insertion/insertion_types.hpp"

#include <memory>

namespace brimvale::startup {

struct ProgramOptions {
    // Test knob of the automated-run mode: the shutdown's hotkey clean-up
    // never ends, so a test can watch the shutdown watchdog end the process.
    bool hang_in_hotkey_cleanup = false;
};

// Members are built in the order they are declared. Detached tasks and
// threads (recordings, transcriptions, insertions, loads, the cue player's
// and the monitors' threads, the shutdown watchdog) hold these by reference
// and may still run at exit, so a Program is never destroyed: make_program
// builds the one of the process on the heap and never frees it.
struct Program {
    Program(platform::Platform& platform, data_folder_status::DataFolderStatus data_folder,
            const ProgramOptions& options);
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // The platform installed before the program is built: the pipeline and
    // its cues reach the operating system through it.
    platform::Platform& platform;
    // What the start's write probe found about the settings and data folders,
    // before the program was built: `get_data_folder_status` answers it and
    // the start-up task announces a refusal.
    const data_folder_status::DataFolderStatus data_folder_status;
    // Where the back end's events go: the shell installed by process entry.
    ShellEvents events;
    // The recognisers' slots and loaders, the one-load-at-a-time guard, the
    // inference counters and the voice-activity session.
    std::unique_ptr<engine::residency::ModelBackend> model_backend;
    // Empty until the start-up task opens it.
    engine::history::HistoryDb history_db;
    // The dictation under way, the audio kept for a retry and the microphone
    // found last.
    engine::audio::Recorder recorder;
    // Whether a recording muted the output (the shutdown's unmute reads it)
    // and whether it paused the media player.
    engine::audio::SystemMute system_mute;
    engine::audio::MediaPause media_pause;
    // The clocks and the sleep the voice commands wait and stamp with, and
    // their audit log, opened at its first line and closed by the shutdown.
    const engine::voice_commands::VoiceCommandTime voice_time;
    engine::voice_commands::audit_log::VoiceAuditLog voice_audit;
    // The feedback cues' player on the platform's output devices.
    engine::audio::FeedbackPlayer cues;
    // The clock the insertion's waits run on, and the segments it typed last.
    text_insertion::MachineInsertionClock insertion_clock;
    text_insertion::InsertionTracker insertion_tracker;
    // The text of the last delivered dictation.
    engine::delivery::LastTranscript last_transcript;
    // Microphone keep-warm between the key press and the recording.
    engine::audio::KeepWarm keep_warm;
    // The converter to 16 kHz kept between dictations.
    engine::audio::ResamplerCache resamplers;
    // The LLM post-processing's cancel flag and slot, and the in-process LLM
    // whose token loop polls that flag.
    engine::llm_step::LlmCancel llm_cancel;
    engine::api_engines::llm::LocalLlm local_llm;
    // The profile laid over the settings for the dictation under way.
    engine::profiles::ProfileOverlay profile_overlay;
    // The performance test's running flag, generation and cancel flag.
    runtime::BenchState bench_state;
    // The hotkeys' and push-to-talk state.
    hotkeys::HotkeyState hotkey_state;
    // The dictation pipeline's collaborators, over the values above; the
    // recording's clock and the HTTP retries' clock are the machine's.
    engine::dictation::Services services;
    // The engine commands' handlers, one table.
    engine::router::EngineHandlers engine_handlers;
    // The idle watcher's stop channel, the display monitor and the
    // fullscreen monitor: the set-up and the start-up task start them, the
    // shutdown stops them.
    engine::residency::IdleWatcher idle_watcher;
    desktop::DisplayMonitor display_monitor;
    desktop::FullscreenMonitor fullscreen_monitor;
    // The shutdown's steps: the orderly road at the end of the loop, the
    // quick exit of the shell commands and the hang watchdog's recovery.
    const runtime::ShutdownDeps shutdown;
    // What the repeat-last shortcut types and the shortcut registered.
    desktop::RepeatHotkeySlot repeat_hotkey;
    const desktop::RepeatLastServices repeat_last;
    // What the setup hook, the start-up task and the event listeners call,
    // the commands the engine router answers itself, and what the shell
    // commands and the tray call.
    const StartupServices startup_services;
    const engine::router::RouterServices router_services;
    const commands::ShellServices shell_services;
};

// The process's one Program, built on the first call and never destroyed
// (see Program). Later calls return the same value.
Program& make_program(platform::Platform& platform, data_folder_status::DataFolderStatus data_folder,
                      const ProgramOptions& options);

}  // namespace brimvale::startup
