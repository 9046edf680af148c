#pragma once
// What a click on a tray menu item or on the tray icon does. Both handlers
// run on the UI thread and hand anything slow to a thread, a task or the web
// interface. Log target `brimvale_lib::tray`.

#include "commands/shell_services.hpp"
#include "engine/router/engine_handlers.hpp"
#include "shell/tray_host.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace brimvale::engine::audio {
class InputDeviceMemory;
}  // namespace brimvale::engine::audio
namespace brimvale::engine::delivery {
class LastTranscript;
}  // namespace brimvale::engine::delivery

namespace brimvale::desktop::tray {

// Dispatches one menu click by the item's id: exact ids first, then the
// parameterised prefixes; anything else only logs. `services` carries the
// quit and the LLM step's clipboard flows; "copy_last" and "improve_last"
// read `last_transcript`; the profile switch is routed through `handlers`,
// which outlives the task it starts; a microphone switch makes
// `device_memory` (which outlives its thread) forget the device it found.
void on_tray_menu_event(const commands::ShellServices& services, const engine::delivery::LastTranscript& last_transcript,
                        const engine::router::EngineHandlers& handlers, engine::audio::InputDeviceMemory& device_memory,
                        const std::string& item_id);

// A click on the icon: left toggles or summons the floating bar, middle quits
// at once, right is the host's (it opens the menu). `services` carries the
// monitors' work areas and the quit.
void on_tray_icon_event(const commands::ShellServices& services, const shell::TrayIconEvent& event);

// Shows and focuses `label`, then emits window:shown (null).
void reveal_floating_bar(shell::Shell& shell, const std::string& label);

// The bar's saved position for a monitor key "<left>_<top>": the entry of
// `floating_bar_monitor_positions` when it is an object whose x and y are
// integers within the signed 32-bit range.
std::optional<std::pair<std::int32_t, std::int32_t>> floating_bar_saved_position(const std::string& monitor_key);

// Writes `key` = `value` into settings.json under the settings-file lock
// and reloads the cache; the error text of a failed read or write.
tl::expected<void, std::string> persist_setting(const std::string& key, const std::string& value);

}  // namespace brimvale::desktop::tray
