#pragma once
// Push-to-talk's actions run by the dictation pipeline: a thread of its own
// takes the actions the polling thread hands out, in their order, opens the
// microphone's keep-warm at a start at once, and runs each start, stop and
// cancel as a task of the runtime (they block while they wait), so neither
// the polling thread nor a later action's keep-warm waits for a recording
// command. Log target `brimvale_lib::hotkeys::ptt_tasks`.

#include "errors/app_error.hpp"
#include "engine/dictation/services.hpp"
#include "dictation_value/dictation.hpp"
#include "app/events.hpp"
#include "hotkeys/hotkey_state.hpp"
#include "hotkeys/ptt_actions.hpp"
#include "required_call.hpp"

#include <thread>

namespace brimvale::engine::audio {
class KeepWarm;
}  // namespace brimvale::engine::audio

namespace brimvale::engine::dictation {

// Opens the keep-warm of `services` for the press (an automated run drives
// the microphone itself: nothing opens); its limit follows the model load.
void open_keep_warm(Services& services);

// Starts a dictation for `request`; on failure, report_failed_start.
void start_from_push_to_talk(Services& services, const dictation_value::StartRequest& request);
// A start that failed with `error`: logs it, stops `keep_warm` (the press
// opened it), and unless a recording already runs (AlreadyRecording) emits
// `bv:recording_error` {"error": text} (plus `bv:model_missing` {} for
// NoModelLoaded) to `events` and clears the is-recording flag of `hotkeys`.
void report_failed_start(audio::KeepWarm& keep_warm, hotkeys::HotkeyState& hotkeys, Events& events,
                         const AppError& error);
// Stops the recording; a failure is only logged.
void stop_from_push_to_talk(Services& services);
// Cancels the recording; a failure (nothing to cancel) is logged at debug.
void cancel_from_push_to_talk(Services& services);
// The recording command `action` stands for, run on the calling thread.
void run_push_to_talk_action(Services& services, const hotkeys::PttAction& action);

// Takes the actions of `actions` until it is closed: opens keep-warm for a
// start, then spawns the action's recording command on the runtime.
void take_push_to_talk_actions(Services& services, hotkeys::PttActions& actions);
// The thread that takes them; it ends once `actions` is closed and emptied.
// `services` outlives it.
std::thread start_push_to_talk_taker(Services& services, RequiredShared<hotkeys::PttActions> actions);

}  // namespace brimvale::engine::dictation
