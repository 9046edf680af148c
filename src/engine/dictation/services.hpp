#pragma once
// The collaborators of the dictation pipeline, as one plain value: the
// recorder, what the recording needs of the subsystems around it, the
// recognisers, and what delivery needs of the voice commands, the LLM step
// and the insertion. The program builds it complete in `run()`
// (startup::wire_pipeline_services) and hands it by reference to the modules
// whose commands work on it; the pipeline's functions take it as their first
// argument, so the way from a stop to the history entry is one chain of
// calls:
//
//   start_dictation … stop_recording (or the consumer loop's automatic
//   stop) → finish_dictation → process_recording → preparation::prepare_recording →
//   spawn_transcription_task → run_transcription_task →
//   transcription::reload_and_transcribe → delivery::deliver →
//   history_save::save_history_entry
//
// Tests build one from fakes (tests/support/pipeline_fakes.hpp) and fake
// what lies below the stages: the recognisers and the platform. A required
// member cannot be left out; every empty optional member has the neutral
// behaviour documented beside it in its record.

#include "runtime/bench_state.hpp"
#include "app/events.hpp"
#include "engine/api_engines/llm/local_llm_engine.hpp"
#include "engine/http/retry_clock.hpp"
#include "engine/audio/audio_clock.hpp"
#include "engine/audio/audio_state.hpp"
#include "engine/audio/calibration.hpp"
#include "engine/delivery/deliver.hpp"
#include "engine/history_save/history_save.hpp"
#include "engine/preparation/preparation.hpp"
#include "engine/file_transcription/file_transcription.hpp"
#include "engine/audio/keep_warm.hpp"
#include "engine/llm_step/llm_cancel.hpp"
#include "engine/audio/audio_control.hpp"
#include "engine/audio/feedback_player.hpp"
#include "engine/audio/media_control.hpp"
#include "engine/audio/resample.hpp"
#include "engine/audio/voice_activity.hpp"
#include "engine/history/history_db.hpp"
#include "engine/history/history_reprocess.hpp"
#include "engine/residency/model_loader.hpp"
#include "engine/profiles/profile_overlay.hpp"
#include "engine/streaming/live_preview.hpp"
#include "engine/transcription/recognisers.hpp"
#include "engine/transcription/recognition.hpp"
#include "hotkeys/hotkey_state.hpp"
#include "platform/platform.hpp"
#include "required_call.hpp"
#include "text_insertion/insertion_tracker.hpp"

namespace brimvale::engine::dictation {

struct Services {
    // The recorder the pipeline's commands and stages move on: its state
    // machine, generations, lifecycle lock and retry entry. The program's is
    // the one the Program builds, which the readers around the pipeline (tray,
    // idle watcher, keep-warm, microphone checks, status commands) are
    // handed too.
    audio::Recorder& recorder;
    // The operating system's services the dictation reaches: the microphone,
    // the cues' output, mute and media control, the target window, the
    // clipboard and the keyboard the text is inserted with. The program's is
    // the platform run() installs (the Linux one, or the simulation in an
    // automated run).
    platform::Platform& platform;
    // Model residency's backend: the loaded-model slots, loaders and scans
    // that the reload before recognition and the history entry's model id
    // reach. The program's is the one it also hands to the model commands,
    // diagnostics, the tray and the start-up.
    ModelBackend& model_backend;
    // The history database that a delivered dictation is stored in and the
    // history commands read and change: the one the Program builds.
    history::HistoryDb& history_db;
    // The clock every time-out of a recording reads and waits on (the stream
    // watchdogs, the length cap, the consumer join, the extra buffer, the
    // transcription watchdog, keep-warm's limit, the live preview, the
    // microphone warm-ups): the machine's monotonic clock in the program, a
    // ManualAudioClock in a test that moves time on instead of sleeping. A
    // task that waits on it keeps its own share.
    RequiredShared<audio::AudioClock> clock;
    // The clock the retries of the HTTP requests wait on between attempts
    // (the cloud recognisers, the LLM step, the history's re-refinement, the
    // file translation, and the LLM commands and clipboard flows handed it
    // by the wiring): the machine's in the program, one that records its
    // waits in a test. A request on another thread keeps its own share.
    RequiredShared<api_engines::RetryClock> retry_clock;
    // The microphones' calibration (calibration.json, read once), seeded
    // into the level meter at a recording's start and merged at its end; the
    // router's `get_device_calibration` reads the program's too. A consumer
    // loop keeps it alive through the services it holds.
    RequiredShared<audio::CalibrationCache> calibration;
    // The segments the insertion typed last, against which a partial text is
    // corrected (a final text starts them afresh), and the clock the
    // insertion waits on: the tracker the Program builds.
    text_insertion::InsertionTracker& insertion_tracker;
    // The text of the last delivered dictation, which delivery records and
    // the router, the tray and the repeat-last shortcut read: the one the
    // Program builds and hands to those readers too.
    delivery::LastTranscript& last_transcript;
    // Microphone keep-warm, which the push-to-talk key starts and a
    // recording takes its pre-roll from and stops: the one the Program builds.
    audio::KeepWarm& keep_warm;
    // The converter to 16 kHz kept between conversions, so that dictations
    // from the same microphone reuse it: the audio preparation, the file
    // transcription's and the history's WAV reading and the live preview
    // resample with it. The program's is the one the Program builds.
    audio::ResamplerCache& resamplers;
    // The LLM post-processing's cancel flag and the slot of the registered
    // one's signal: the dictation's LLM step and the file translation
    // register on it, the router's `cancel_llm_postprocess` fires it. The
    // program's is the one its local LLM polls (`local_llm.cancel()`).
    llm_step::LlmCancel& llm_cancel;
    // The in-process LLM of provider "local" that the LLM step's, the
    // re-refinement's and the file translation's post-processors generate
    // with, and that the local-model commands and the idle watcher load,
    // list and unload: the one the Program builds.
    api_engines::llm::LocalLlm& local_llm;
    // The hotkeys' and push-to-talk state: delivery reads its last target
    // window for a dictation without a target of its own, and the insertion
    // leaves down the modifiers its push-to-talk recording holds. The
    // program's is the one the Program builds and hands to the poller, the tray
    // and the IPC commands too.
    hotkeys::HotkeyState& hotkeys;
    // Where the pipeline's events go (the recording's, the processing's,
    // delivery's and the history entry's): the shell's in the program.
    Events& events;
    // The profiles: a starting dictation lays the profile that applies now
    // over the settings (begin_for_dictation) and ends it when it goes. The
    // program's overlay, which the profile commands work on too.
    profiles::ProfileOverlay& profiles;
    // Mute and media pause around a recording, undone only for what this
    // program did; the platform's system audio and media players are those
    // it mutes and pauses. The program's, which the exit handler undoes too.
    audio::SystemMute& mute;
    audio::MediaPause& media;
    // The feedback cues' player (the start and stop cues): the program's.
    audio::FeedbackPlayer& cues;
    // The performance test's state: no recording starts while a test runs.
    // The program's, which the benchmark commands mark.
    const perf_test::BenchState& bench;
    // The live preview a recording arms when its own conditions hold (model
    // on the GPU, no preview running, no wizard): one value for every
    // dictation, so that its running flag keeps a second preview from
    // starting. In the program, default_preview_services over the members
    // above.
    streaming::PreviewServices live_preview;
    // Saving the prepared audio as a WAV file: `start_saving_recording` in
    // the program.
    RequiredCall<audio::PendingSave(audio::SharedAudio)> start_save;
    // Silence trimming and pause removal of the prepared audio (a dictation's
    // and a file's): the voice-activity module in the program. Null: voice
    // activity is unavailable, so a configured trimming is skipped with its
    // warning.
    audio::VoiceActivity* voice_activity = nullptr;
    // The recognisers and the model reload.
    transcription::Recognisers recognisers;
    // The voice commands, the LLM step, the watched-program flag and the insertion.
    delivery::DeliveryServices delivery;
    // The LLM module's `postprocess_with_mode`, with which the history
    // re-refines a stored entry's text. Empty: re-refinement answers "LLM
    // post-processing is not part of this build" as an Engine error.
    history::PostprocessWithMode postprocess_with_mode;
    // The converter and the translating LLM of the file transcription.
    ::brimvale::engine::file_transcription::FileTranscriptionServices file_transcription;

    // The preparation stage's context over the members above.
    preparation::AudioPrep audio_prep() const { return {recorder, resamplers, voice_activity, start_save, events}; }
    // The delivery stage's context over the members above.
    delivery::DeliveryContext delivery_context() const {
        return {delivery, platform, hotkeys, llm_cancel, last_transcript, events};
    }
    // The recognition stage's context over the members above.
    transcription::RecognitionContext recognition() const { return {recognisers, model_backend, recorder}; }
};

}  // namespace brimvale::engine::dictation
