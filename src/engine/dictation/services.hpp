#pragma once
// The collaborators of the dictation pipeline, as one plain value. The
// Program builds it once (startup::wire_pipeline_services) and hands it by
// reference to the modules whose commands work on it; the pipeline's
// functions take it as their first argument, so the way from a stop to the
// history entry is one chain of calls:
//
//   start_dictation … stop_recording (or the consumer loop's automatic stop)
//   → finish_stopped_recording → finish_dictation → process_recording →
//   preparation::prepare_recording → spawn_transcription_task →
//   run_transcription_task → transcription::reload_and_transcribe →
//   delivery::deliver → history_save::save_history_entry
//
// Unless its comment says otherwise, a member is the Program's one value,
// shared with the other readers named. A required member cannot be left
// out; an empty optional one has the neutral behaviour given beside it.
// Tests build one from fakes (tests/support/pipeline_fakes.hpp).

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
    // The state machine, generations, lifecycle lock and retry entry the
    // commands and stages move on; the tray, idle watcher, keep-warm and
    // status commands read it too.
    audio::Recorder& recorder;
    // The operating system's services: microphone, cue output, mute and
    // media control, target window, clipboard and keyboard. The Linux
    // platform, or the simulation in an automated run.
    platform::Platform& platform;
    // Model residency: the slots, loaders and scans that the reload before
    // recognition and the history entry's model id reach.
    residency::ModelBackend& model_backend;
    // Where a delivered dictation is stored; the history commands use it too.
    history::HistoryDb& history_db;
    // The clock every time-out of a recording reads and waits on (watchdogs,
    // length cap, consumer join, extra buffer, keep-warm, live preview,
    // warm-ups): the monotonic clock, or a ManualAudioClock in a test. A task
    // that waits on it keeps its own share.
    RequiredShared<audio::AudioClock> clock;
    // The clock HTTP retries wait on between attempts (cloud recognisers,
    // LLM step, re-refinement, file translation); a test's records its waits.
    RequiredShared<http::RetryClock> retry_clock;
    // The microphones' calibration (calibration.json, read once): seeded into
    // the level meter at a recording's start, merged at its end.
    RequiredShared<audio::CalibrationCache> calibration;
    // The segments the insertion typed last, against which a partial text is
    // corrected, and the clock the insertion waits on.
    text_insertion::InsertionTracker& insertion_tracker;
    // The last delivered text, which the router, the tray and the
    // repeat-last shortcut read.
    delivery::LastTranscript& last_transcript;
    // Microphone keep-warm: the push-to-talk key starts it, a recording takes
    // its pre-roll and stops it.
    audio::KeepWarm& keep_warm;
    // The 16 kHz converter kept between conversions, so that dictations from
    // the same microphone reuse it.
    audio::ResamplerCache& resamplers;
    // The LLM post-processing's cancel flag: the LLM step and the file
    // translation register on it, `cancel_llm_postprocess` fires it.
    llm_step::LlmCancel& llm_cancel;
    // The in-process LLM of provider "local" that the post-processors
    // generate with.
    api_engines::llm::LocalLlm& local_llm;
    // The hotkeys' state: delivery reads its last target window, and the
    // insertion leaves down the modifiers a push-to-talk recording holds.
    hotkeys::HotkeyState& hotkeys;
    // Where the pipeline's events go: the shell's in the program.
    Events& events;
    // A starting dictation lays the profile that applies now over the
    // settings (begin_for_dictation) and ends it when it goes.
    profiles::ProfileOverlay& profiles;
    // Mute and media pause around a recording, undone only for what this
    // program did.
    audio::SystemMute& mute;
    audio::MediaPause& media;
    // The start and stop cues' player.
    audio::FeedbackPlayer& cues;
    // The performance test's state: no recording starts while a test runs.
    const runtime::BenchState& bench;
    // The live preview a recording arms when its conditions hold; one value
    // for every dictation, so that a second preview cannot start.
    streaming::PreviewServices live_preview;
    // Saving the prepared audio as a WAV file (`start_saving_recording`).
    RequiredCall<history_save::PendingSave(audio::SharedAudio)> start_save;
    // Silence trimming and pause removal of a dictation's and a file's audio.
    // Null: a configured trimming is skipped with its warning.
    audio::VoiceActivity* voice_activity = nullptr;
    // The recognisers and the model reload.
    transcription::Recognisers recognisers;
    // The voice commands, the LLM step, the watched-program flag and the
    // insertion.
    delivery::DeliveryServices delivery;
    // The history's re-refinement of a stored text. Empty: it answers "LLM
    // post-processing is not part of this build" as an Engine error.
    history::PostprocessWithMode postprocess_with_mode;
    // The converter and the translating LLM of the file transcription.
    ::brimvale::engine::file_transcription::FileTranscriptionServices file_transcription;

    // The stages' contexts over the members above.
    preparation::AudioPrep audio_prep() const { return {recorder, resamplers, voice_activity, start_save, events}; }
    delivery::DeliveryContext delivery_context() const {
        return {delivery, platform, hotkeys, llm_cancel, last_transcript, events};
    }
    transcription::RecognitionContext recognition() const { return {recognisers, model_backend, recorder}; }
};

}  // namespace brimvale::engine::dictation
