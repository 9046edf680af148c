#pragma once
// The short tasks that push-to-talk spawns for each action: start, stop and
// cancel a recording through the recording core, and report failures. Nobody
// awaits them; they share only the is-recording flag of the hotkeys' state
// with the polling thread.
//
// The recording core is reached through a RecordingBackend that run() builds
// once (startup::wire_recording_backend) and the polling thread holds.

#include "app_error.hpp"
#include "engine/dictation_value/dictation.hpp"
#include "events.hpp"
#include "hotkeys/hotkey_state.hpp"
#include "required_call.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace brimvale::hotkeys {

using Json = nlohmann::json;

// What push-to-talk needs of the recording core.
struct RecordingBackend {
    // `start_recording` for the target window and the stop-on-release flag.
    // Its error's reason is AlreadyRecording when a recording already runs
    // and NoModelLoaded when no speech model is available.
    RequiredCall<AppResult<Json>(const engine::dictation::StartRequest& request)> start_recording;
    RequiredCall<AppResult<Json>()> stop_recording;
    // Fails when there is nothing to cancel.
    RequiredCall<AppResult<Json>()> cancel_recording;
    // Pre-open / release the microphone; both return at once.
    RequiredCall<void()> start_keep_warm;
    RequiredCall<void()> stop_keep_warm;
};

// Starts a recording for `target_hwnd` (0 = none). On failure: logs, stops
// keep-warm, and unless a recording already runs (AlreadyRecording) emits
// `bv:recording_error` {"error": text} (plus `bv:model_missing` {} for
// NoModelLoaded) to `events` and clears the is-recording flag of `hotkeys`.
void ptt_start_task(const RecordingBackend& backend, HotkeyState& hotkeys, Events& events, std::int64_t target_hwnd,
                    bool stop_on_release);
// Stops the recording; a failure is only logged.
void ptt_stop_task(const RecordingBackend& backend);
// Cancels the recording; a failure (nothing to cancel) is logged at debug.
void ptt_cancel_task(const RecordingBackend& backend);

}  // namespace brimvale::hotkeys
