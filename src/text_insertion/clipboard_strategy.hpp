#pragma once
// Typing by pasting: save what the user has on the clipboard, put the text
// there (hidden from clipboard history unless `clipboard_behaviour` is
// "visible"), paste, wait, and put the user's content back unless something
// else wrote the clipboard meanwhile. The primitives also serve the
// voice-command clipboard action. The clipboard, the key injection, the
// window system and the clock the waits run on are the ones the caller hands
// in.

#include "errors/app_error.hpp"
#include "platform/clipboard.hpp"
#include "platform/input_injector.hpp"
#include "platform/result.hpp"
#include "text_insertion/insertion_types.hpp"
#include "text_insertion/window_helpers.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brimvale::platform {
struct Platform;
}  // namespace brimvale::platform

namespace brimvale::text_insertion {

inline constexpr std::uint64_t kDefaultPasteDelayMs = 50;
inline constexpr std::uint64_t kDefaultRestoreDelayMs = 300;
inline constexpr int kClipboardAttempts = 6;
inline constexpr std::string_view kClipboardLockedError =
    "Failed to open clipboard after retries — clipboard locked by another application";

// Runs `attempt` up to 6 times, waiting 50, 100, 200, 400 and 500 ms on
// `clock` between failures (the clipboard may be busy with another program).
// Answers the first success or kClipboardLockedError.
platform::Result<void> with_clipboard_retries(InsertionClock& clock,
                                              const std::function<platform::Result<void>()>& attempt);

// The content to restore later; empty when the clipboard held nothing or
// could not be read after the retries (the error is answered).
platform::Result<platform::ClipboardContent> snapshot_clipboard(platform::Clipboard& clipboard, InsertionClock& clock);

// What presses the paste keys: the platform's own paste-keys device where the
// settings ask for it (paste_through_uinput) and one exists, otherwise the
// input injection of the typing.
platform::InputInjector& paste_keys_of(platform::Platform& platform, const SettingsSnapshot& config);

// Ctrl+V into the focused window (Ctrl+Shift+V when `terminal`). A failed
// injection logs a warning and is not an error.
void send_ctrl_v(platform::InputInjector& input, bool terminal = false);
// The paste key of `paste` into the focused window: Ctrl+V, Ctrl+Shift+V or
// Shift+Insert. With `unnamed_focus` the keys go where the compositor sends
// typed text (InputInjector::key_chord). A failed injection logs a warning
// and is not an error.
void send_paste_keys(platform::InputInjector& input, TerminalPaste paste, bool unnamed_focus = false);

// Whether a paste into a window the window system cannot name (a native
// Wayland window) can be made and confirmed: the keys reach it through the
// compositor and the clipboard counts the reads of the compositor's clipboard.
bool pastes_into_unnamed_focus(platform::Platform& platform);

// A paste counts as done only once the target's program read the text: after
// the restore delay the clipboard is asked every kPasteConfirmPoll until
// kPasteConfirmBound after the keys.
inline constexpr std::chrono::milliseconds kPasteConfirmBound{1000};
inline constexpr std::chrono::milliseconds kPasteConfirmPoll{50};
// The error of a paste nobody read.
std::string paste_not_taken_text(TerminalPaste paste);

// Puts `snapshot` back unless the clipboard changed since `sequence` (checked
// before and after acquiring it). Never fails; outcomes are logged.
void restore_clipboard(platform::Clipboard& clipboard, InsertionClock& clock,
                       const platform::ClipboardContent& snapshot, std::uint64_t sequence, bool hidden);

// The strategy over `platform`'s clipboard, key injection and window system:
// answers the code points of the text. The paste key is the one the target's
// kind takes (window_helpers.hpp); xterm-like terminals get the text on the
// PRIMARY selection too, and the user's selection is put back after. A paste
// the program of the target (no target: of the focused window) did not read
// within kPasteConfirmBound is an error, never a success, whoever else read
// the text meanwhile; with no target and no window in front it is that error
// at once, and the user's clipboard is not touched. With no target where
// pastes_into_unnamed_focus, the window the compositor has focused gets
// Shift+Insert through it, with the text on the clipboard and the primary
// selection (Ctrl+V where there is no primary selection), and any read of
// them counts as its paste.
// The clipboard behaviour and the paste and restore delays are read from
// `config`.
AppResult<std::uint64_t> clipboard_strategy(platform::Platform& platform, InsertionClock& clock, std::string_view text,
                                            std::optional<WindowId> target, const SettingsSnapshot& config);

inline constexpr std::string_view kClipboardNotKeptError =
    "The clipboard does not hold the text after it was written (the desktop refused it, or another program replaced it)";

// The final-text fallback: the text on the clipboard, visible, with retries,
// then read back as a paste into the focused window would get it. Succeeds
// only when the clipboard holds the text then; a write the desktop refused
// or a read back that fails is an error, so nobody is told the text is on
// the clipboard when it is not.
platform::Result<void> put_text_on_clipboard(platform::Clipboard& clipboard, InsertionClock& clock,
                                             std::string_view text);

}  // namespace brimvale::text_insertion
