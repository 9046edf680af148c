#pragma once
// The tray menu as plain data, and the tooltip: what they show follows the
// settings, the recording state, the hotkey pause, the installed models and
// the microphones. The shell turns the data into native widgets.
// Log target `brimvale_lib::tray`.

#include "errors/app_error.hpp"
#include "hotkeys/hotkey_state.hpp"
#include "shell/tray_host.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string>

namespace brimvale::engine::residency {
class ModelBackend;
}  // namespace brimvale::engine::residency
namespace brimvale::engine::audio {
class Recorder;
}  // namespace brimvale::engine::audio

namespace brimvale::desktop::tray {

using Json = nlohmann::json;

// The model and device lists are reused while younger than this.
inline constexpr std::chrono::seconds kTrayListCacheAge{8};
// The model submenu lists at most this many models (plus the current one
// when it lies further down).
inline constexpr std::size_t kTrayMaxModelItems = 15;
// Marks the current choice of a submenu: a black circle and a space.
inline constexpr std::string_view kCurrentChoiceMark = "● ";
inline constexpr std::string_view kProductName = "Brimvale";

// Where the menu's lists come from: the model list of model management (over
// the backend build_menu is given) and the device listing of
// get_audio_devices, unless a test replaced them.
struct TrayMenuSources {
    std::function<Json()> model_list;
    std::function<AppResult<Json>()> audio_devices;
};
// Tests only: empty members fall back to the real sources. Also empties the
// caches.
void set_tray_menu_sources_for_testing(TrayMenuSources sources);

// `disable_ssl_remote_server` or `disable_ssl_model_download` is on.
bool ssl_bypass_active();

// The entries that are objects whose `installed` (or, without it,
// `is_installed`) is the boolean true.
Json filter_installed_models(const Json& models);

// "Brimvale" followed by "[recording]", "[paused]" and "[SSL off]" parts as
// they apply (the recording as `recorder` has it, the pause as `hotkeys`
// has it), joined by single spaces.
std::string build_tray_tooltip(const engine::audio::Recorder& recorder, const hotkeys::HotkeyState& hotkeys);

// The whole menu, built afresh; the recording entry follows `recorder`, the
// pause entry `hotkeys`, and the model submenu lists the installed models of
// `backend`.
shell::Menu build_menu(engine::residency::ModelBackend& backend, const engine::audio::Recorder& recorder,
                       const hotkeys::HotkeyState& hotkeys);

}  // namespace brimvale::desktop::tray
