#pragma once
// Builds the tray (the start-up services' build_tray), and gives the test
// bridge its view of the simulated tray.

#include "commands/shell_services.hpp"
#include "engine/router/engine_handlers.hpp"
#include "shell/tray_host.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <memory>
#include <string>

namespace brimvale::engine::residency {
class ModelBackend;
}  // namespace brimvale::engine::residency
namespace brimvale::engine::audio {
class Recorder;
}  // namespace brimvale::engine::audio
namespace brimvale::engine::delivery {
class LastTranscript;
}  // namespace brimvale::engine::delivery

namespace brimvale::desktop::tray {

// The tray host for the shell this process runs: the simulation beside the
// simulated shell, AppIndicator beside the GTK shell (pictures written under
// `icon_dir`). Installed for the tray code to use.
void install_tray_host_for(shell::Shell& shell, bool simulated_shell, const std::string& icon_dir);

// Creates "bv_main" with the awake picture, the tooltip and the menu (its
// recording entry from `recorder`, its pause entry from `services.hotkeys`,
// its models from `backend`); menu clicks go
// to on_tray_menu_event with `services`, `last_transcript`, `handlers` and
// the recorder's input device memory, icon clicks to on_tray_icon_event with
// `services`; all of them outlive the icon.
tl::expected<void, std::string> build_tray(const engine::router::EngineHandlers& handlers,
                                           engine::residency::ModelBackend& backend, engine::audio::Recorder& recorder,
                                           const engine::delivery::LastTranscript& last_transcript,
                                           const commands::ShellServices& services);

// POST /sim/tray: {"item": id} picks a menu item, {"icon": "left" | "middle" |
// "right" | "double"} clicks the icon; both run on the UI thread.
tl::expected<nlohmann::json, std::string> handle_tray_sim_action(const nlohmann::json& body);
// GET /sim/state's "tray": {"tooltip", "icon", "icon_rgba_b64", "menu"}, or
// null while there is no simulated tray icon.
nlohmann::json tray_sim_state();

}  // namespace brimvale::desktop::tray
