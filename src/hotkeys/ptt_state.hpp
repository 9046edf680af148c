#pragma once
// The process-wide push-to-talk values shared by the polling thread, the
// push-to-talk tasks, the recording core and the insertion code. All are
// atomics; the functions here are the only way to reach them.

#include "hotkeys/hotkey_state.hpp"

#include <cstdint>

namespace brimvale::hotkeys {

// IS_RECORDING: the poller's notion that a push-to-talk recording is active.
// Written by the poller every processed poll, cleared by a failed start task
// and by shutdown; the recording core reads it to abandon a hold-to-talk
// start whose key was already released.
bool is_recording();
void set_is_recording(bool recording);

// The last target window: the insertion target (0 = none); never the application's
// own main window. Stored as the signed window handle.
std::int64_t last_target_hwnd();
void set_last_target_hwnd(std::int64_t hwnd);

// HOTKEY_LISTENER_STOP: set to end the polling thread's loop.
bool hotkey_listener_stop_requested();
void set_hotkey_listener_stop(bool stop);

// Diagnostics of the poller.
std::uint64_t ptt_release_glitches();
std::uint64_t ptt_premature_stops();
bool ptt_unreliable_hint_sent();

// Tests only: every value above back to its process-start state.
void reset_ptt_state_for_testing();

namespace detail {
// Poller internals (ptt_poller.cpp); declared here so that the state lives
// in one file.
std::uint64_t add_release_glitch();
std::uint64_t glitch_log_ms();
void set_glitch_log_ms(std::uint64_t ms);
std::uint64_t add_premature_stop();
// Sets PTT_UNRELIABLE_HINT_SENT; true when this call was the one that set it.
bool claim_unreliable_hint();

struct StuckKeyGuardState {
    std::uint8_t last_extra_key = 0;
    std::uint64_t first_seen_ms = 0;
    std::uint8_t last_warned_key = 0;
    std::uint64_t warned_at_ms = 0;
};
StuckKeyGuardState stuck_key_guard();
void set_stuck_key_guard(const StuckKeyGuardState& state);
}  // namespace detail

}  // namespace brimvale::hotkeys
