/*
 * Chooses the tray host, creates the icon on it, and lets the test bridge click and read the
 * simulated one. install_tray_host_for has to run before build_tray, which fails without a host.
 * Menu and icon clicks then reach the tray actions through the two callbacks set at creation,
 * while simulated clicks are handed to the host on the UI thread.
 */
#include "desktop/tray/tray_wiring.hpp"

#include "app/app_handle.hpp"
#include "commands/shell_services.hpp"
#include "desktop/backend_windows.hpp"
#include "desktop/tray/tray_actions.hpp"
#include "desktop/tray/tray_icon.hpp"
#include "desktop/tray/tray_menu.hpp"
#include "engine/audio/audio_state.hpp"
#include "engine/profiles/png_encoder.hpp"
#include "engine/router/router.hpp"

#include <map>

namespace brimvale::desktop::tray {
namespace {

using Json = nlohmann::json;

// Null both without an installed host and with one that isn't the simulation, since the cast
// yields null for either; the callers answer both alike.
std::shared_ptr<shell::SimTrayHost> sim_host() {
    return std::dynamic_pointer_cast<shell::SimTrayHost>(tray_host());
}

// Each known name becomes a single event with the button up, and "double" is the left button's
// DoubleClick. An unknown name gives nothing.
std::optional<shell::TrayIconEvent> icon_click(const std::string& name) {
    using Event = shell::TrayIconEvent;
    static const std::map<std::string, std::pair<Event::Kind, shell::TrayButton>, std::less<>> clicks = {
        {"left", {Event::Kind::Click, shell::TrayButton::Left}},
        {"middle", {Event::Kind::Click, shell::TrayButton::Middle}},
        {"right", {Event::Kind::Click, shell::TrayButton::Right}},
        {"double", {Event::Kind::DoubleClick, shell::TrayButton::Left}},
    };
    const auto it = clicks.find(name);
    if (it == clicks.end()) return std::nullopt;
    return Event{it->second.first, it->second.second, shell::TrayButtonState::Up, std::nullopt, std::nullopt};
}

}  // namespace

void install_tray_host_for(shell::Shell& shell, bool simulated_shell, const std::string& icon_dir) {
    if (simulated_shell) {
        install_tray_host(shell::make_sim_tray_host());
    } else {
        install_tray_host(shell::make_appindicator_tray_host(shell, icon_dir));
    }
}

tl::expected<void, std::string> build_tray(const engine::router::EngineHandlers& handlers,
                                           engine::residency::ModelBackend& backend, engine::audio::Recorder& recorder,
                                           const engine::delivery::LastTranscript& last_transcript,
                                           const commands::ShellServices& services) {
    const auto host = tray_host();
    if (!host) return tl::unexpected(std::string("no tray host"));
    shell::TrayOptions options;
    options.id = kTrayId;
    // Starts as awake whatever the recorder is doing; the tooltip and menu below already follow
    // the current state.
    options.icon = tray_picture(TrayIconState::Awake);
    options.tooltip = build_tray_tooltip(recorder, services.hotkeys);
    options.menu = build_menu(backend, recorder, services.hotkeys);
    options.menu_on_left_click = false;
    // The captured references must stay valid as long as the icon. Of the recorder only the
    // address of its device memory is kept, fetched once here.
    options.on_menu_click = [&services, &last_transcript, &handlers,
                             &device_memory = recorder.input_device_memory()](const std::string& item_id) {
        on_tray_menu_event(services, last_transcript, handlers, device_memory, item_id);
    };
    options.on_icon_event = [&services](const shell::TrayIconEvent& event) { on_tray_icon_event(services, event); };
    return host->create(std::move(options));
}

tl::expected<Json, std::string> handle_tray_sim_action(const Json& body) {
    const auto host = sim_host();
    if (!host || !host->exists(std::string(kTrayId))) return tl::unexpected(std::string("no simulated tray icon"));
    if (!body.is_object()) return tl::unexpected(std::string("sim action 'tray': body must be an object"));
    // `item` wins: with both keys present only the menu pick runs, and a non-string `item` is
    // refused even beside a valid `icon`.
    if (const auto item = body.find("item"); item != body.end()) {
        if (!item->is_string()) return tl::unexpected(std::string("sim action 'tray': item must be a string"));
        // The task holds its own share of the host and a copy of the id, so neither depends on
        // this call's variables when it runs.
        app::run_on_ui_thread([host, id = item->get<std::string>()] { host->click_item(std::string(kTrayId), id); });
        return Json::object();
    }
    if (const auto icon = body.find("icon"); icon != body.end()) {
        const auto click = icon->is_string() ? icon_click(icon->get<std::string>()) : std::nullopt;
        if (!click) {
            return tl::unexpected(std::string("sim action 'tray': icon must be left, middle, right or double"));
        }
        app::run_on_ui_thread([host, event = *click] { host->click_icon(std::string(kTrayId), event); });
        return Json::object();
    }
    return tl::unexpected(std::string("sim action 'tray': item or icon is required"));
}

Json tray_sim_state() {
    const auto host = sim_host();
    const auto state = host ? host->icon_state(std::string(kTrayId)) : std::nullopt;
    if (!state) return nullptr;
    // The picture goes out as base64 because raw RGBA bytes, 16384 of them for 64 x 64, are in
    // general not valid JSON text.
    return {{"tooltip", state->tooltip},
            {"icon", state->icon.name},
            {"icon_rgba_b64", engine::profiles::base64_encode(state->icon.rgba)},
            {"menu", shell::menu_to_json(state->menu)}};
}

}  // namespace brimvale::desktop::tray
