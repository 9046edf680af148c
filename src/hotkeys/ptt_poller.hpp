#pragma once
// The push-to-talk polling thread: reads the physical keyboard every 5 ms,
// runs the hold / toggle / hybrid state machine over the recording hotkey,
// and turns its edges into push-to-talk actions and interface events. Around
// the state machine: exact modifier matching, a guard against keys held by
// other programs, a 40-poll release debounce, a 2 s tolerance of a partial
// release, resume detection, a start-up gate and an idle back-off: after 2 s
// with nothing of the hotkey down, a keyboard that can say when input comes
// is waited on (a read at least every 250 ms; on a Wayland session, where
// every path wakes it by an event, only when a key or a change of the
// recording state comes), any other is polled every 15 ms. Where the
// desktop's portal delivers the dictation hotkey (and the cancel hotkey), the
// keys read here no longer start, stop or cancel it: one source at a time.
// Log target `brimvale_lib::hotkeys::ptt_poller`.

#include "app/events.hpp"
#include "hotkeys/hotkey_clock.hpp"
#include "hotkeys/hotkey_path.hpp"
#include "hotkeys/hotkey_state.hpp"
#include "hotkeys/ptt_actions.hpp"
#include "hotkeys/ptt_modes.hpp"
#include "platform/keyboard_state.hpp"
#include "platform/window_system.hpp"
#include "required_call.hpp"

#include <cstdint>
#include <memory>
#include <thread>

namespace brimvale::hotkeys {

// Everything the polling thread reaches outside this module.
struct PttEnvironment {
    // The hotkeys' state the thread polls by: armed, the combinations, its
    // stop flag, and what it writes (is-recording, the target, diagnostics).
    // The program's, which outlives the thread.
    HotkeyState& hotkeys;
    // Where the thread sends its events (the key edges, the promotion, the
    // unreliable-key hint): the program's, which outlives the thread.
    Events& events;
    // Where the thread hands out each start, stop and cancel it decides (none
    // while the set-up wizard runs), in order, without waiting for them.
    RequiredShared<PttActions> actions;
    HotkeyClock* clock = nullptr;                        // nullptr: system clock
    std::shared_ptr<platform::KeyboardState> keyboard;   // nullptr: current platform's
    std::shared_ptr<platform::WindowSystem> windows;     // nullptr: current platform's
    // Which way the hotkey comes: the session, and whether the desktop's
    // portal delivers the dictation and cancel hotkeys. nullptr: the
    // process's (hotkey_paths()).
    const HotkeyPaths* paths = nullptr;
    // startup::engine_ready(): start-up is complete. While it answers false,
    // presses count only from 60 s after the thread started.
    RequiredCall<bool()> engine_ready;
    // commands::own_main_hwnd(): the application's own main window, never a target.
    // 0: none known.
    RequiredCall<std::int64_t()> own_main_window;
};

// Runs the polling loop on the calling thread until the stop flag of
// `env.hotkeys` is read set (it is read after every sleep).
void hotkey_polling_thread(PttEnvironment env);

// The set-up hook's part: clears the stop flag of `env.hotkeys`, starts the
// polling thread and keeps its handle in `env.hotkeys`
// (HotkeyState::take_hotkey_listener_thread answers it, for the shutdown to
// join). When the polling loop ends, the thread closes `env.actions` and
// joins `taker` (the thread that takes the actions, if any), so that joining
// the polling thread joins both.
void start_hotkey_listener(PttEnvironment env, std::thread taker = {});

// Stops the push-to-talk polling thread through the stop flag of `state` and
// joins the thread whose handle `state` keeps (a thread polling another state
// is neither stopped nor joined); disarms `state` and clears its is-recording
// and key-capture flags. Called by the exit handling. Logs under
// `brimvale_lib::text_insertion::global_hotkeys`, the target these lines
// always had.
void cleanup_hotkeys(HotkeyState& state);

}  // namespace brimvale::hotkeys
