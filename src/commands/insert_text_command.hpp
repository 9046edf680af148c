#pragma once
// The body of the `insert_text` IPC command: the interface's text typed
// through the insertion core.

#include "app/events.hpp"
#include "errors/app_error.hpp"
#include "hotkeys/hotkey_state.hpp"
#include "text_insertion/insertion_types.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace brimvale::platform {
struct Platform;
}  // namespace brimvale::platform

namespace brimvale::commands {

// `insert_text` {text, method, targetHwnd}: the text kept to printable
// characters, line feeds and tabs (text::printable_text); a method of nothing or "auto"
// means the setting `insert_method`; a target of nothing or 0 means the
// focused window. Runs on the blocking pool under insertion_lock(), with the
// windows, keys and clipboard of `platform` and the waits on `clock`, leaving
// down the modifiers a push-to-talk recording of `hotkeys` holds (all three
// outlive the task), and answers {"method_used", "chars_inserted"} or the
// error through `done`. Typing stopped by Escape or a new dictation leaves
// the rest of the text on the clipboard and tells it as a dictation's stopped
// typing does (`text:insert_error` on `events` with "stopped" and
// "clipboard_fallback"); the answer is then the Cancelled error.
void insert_text_command(platform::Platform& platform, text_insertion::InsertionClock& clock,
                         const hotkeys::HotkeyState& hotkeys, Events& events, const std::string& text,
                         const std::optional<std::string>& method, std::optional<std::int64_t> target,
                         std::function<void(AppResult<nlohmann::json>)> done);

// The same, run on the calling thread (the command's body).
AppResult<nlohmann::json> insert_text_now(platform::Platform& platform, text_insertion::InsertionClock& clock,
                                          const hotkeys::HotkeyState& hotkeys, Events& events, const std::string& text,
                                          const std::optional<std::string>& method,
                                          std::optional<std::int64_t> target);

}  // namespace brimvale::commands
