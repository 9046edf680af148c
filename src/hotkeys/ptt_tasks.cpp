/*
 * Passes a push-to-talk request to the backend on the calling thread and turns a failure into log
 * lines. Only a failed start goes further, since it has to undo what the key press set up: the
 * pre-opened microphone and the is-recording flag.
 */
#include "hotkeys/ptt_tasks.hpp"

#include "log.hpp"

namespace brimvale::hotkeys {
namespace {

constexpr auto kLogTarget = "brimvale_lib::hotkeys::ptt_tasks";

}  // namespace

void ptt_start_task(const RecordingBackend& backend, HotkeyState& hotkeys, Events& events, std::int64_t target_hwnd,
                    bool stop_on_release) {
    AppResult<Json> result =
        backend.start_recording({.target_window = target_hwnd, .stop_on_release = stop_on_release});
    if (result) return;

    const std::string text = result.error().display();
    log::error(kLogTarget, "start_recording failed: {}", text);
    // The press pre-opened the microphone; nothing will record from it now.
    backend.stop_keep_warm();
    const AppErrorReason reason = result.error().reason();
    // This return leaves the flag set and sends no event: a recording does run, so clearing the
    // flag would tell its readers the opposite.
    if (reason == AppErrorReason::AlreadyRecording) {
        log::warn(kLogTarget, "Recording already active, keeping IS_RECORDING=true");
        return;
    }
    events.emit("bv:recording_error", result.error().fields());
    // A missing model sends both events, the general error first.
    if (reason == AppErrorReason::NoModelLoaded) events.emit("bv:model_missing", Json::object());
    hotkeys.set_is_recording(false);
}

void ptt_stop_task(const RecordingBackend& backend) {
    AppResult<Json> result = backend.stop_recording();
    if (!result) log::error(kLogTarget, "stop_recording failed: {}", result.error().display());
}

void ptt_cancel_task(const RecordingBackend& backend) {
    AppResult<Json> result = backend.cancel_recording();
    // Cancelling while nothing records is ordinary.
    if (!result) log::debug(kLogTarget, "Cancel hotkey no-op: {}", result.error().display());
}

}  // namespace brimvale::hotkeys
