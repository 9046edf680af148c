#pragma once
// The insertion core: puts a text into the target window as if the user had
// typed it. Releases modifiers the hotkey left down, brings the target back
// to the front, picks the strategy for Auto (the clipboard for terminals,
// Unicode otherwise) and falls back Unicode → clipboard → keyboard.
// Callers: the insertion trigger, the repeat-last shortcut and the
// `insert_text` command, all through insert_text_locked, each handing in the
// platform whose windows, keyboard, key injection and clipboard it works on,
// the clock its waits run on and the hotkeys' state whose push-to-talk
// recording may hold modifiers down.

#include "errors/app_error.hpp"
#include "hotkeys/hotkey_state.hpp"
#include "text_insertion/insertion_types.hpp"

#include <string>

namespace brimvale::platform {
struct Platform;
}  // namespace brimvale::platform

namespace brimvale::text_insertion {

// REQUIRES: insertion_lock() held (insert_text_locked, or the streaming
// correction that holds it across Backspaces and typing).
// An empty text answers {"none", 0, 0} at once, touching nothing. A target
// of 0 is no target. Without a target the focused window takes the text; when
// none reads as focused nothing is sent and the answer is an error, as it is
// when the target cannot be brought to the front. A text over kMaxTypedChars is pasted under Auto and
// refused by the typing methods. Typing stops between keys on Escape and
// when a new dictation starts (a Cancelled error; `request.stopped` says how
// far it got).
AppResult<InsertionOutcome> perform_insertion(platform::Platform& platform, InsertionClock& clock,
                                              const hotkeys::HotkeyState& hotkeys, const CoreRequest& request);

// Waits for insertion_lock() (first come, first served), runs
// perform_insertion and releases the lock on every way out.
AppResult<InsertionOutcome> insert_text_locked(platform::Platform& platform, InsertionClock& clock,
                                               const hotkeys::HotkeyState& hotkeys, const CoreRequest& request);

// Sends a key-up for each modifier (Ctrl, Alt, Shift, either Win key) that
// reads down, except those of the recording combination of `hotkeys` while
// its push-to-talk records. True when at least one key-up was sent.
bool release_stuck_modifiers(platform::Platform& platform, const hotkeys::HotkeyState& hotkeys);

// The refusal of a text of `length` code points for the typing methods.
std::string too_long_to_type_text(std::size_t length);

// The refusal of an insertion without a target while no window reads as
// focused: nothing it sent could be shown to arrive.
std::string no_focused_window_text();

// The focus error text for `target`.
std::string focus_error_text(WindowId target);

}  // namespace brimvale::text_insertion
