/*
 * Opens the settings, About and licences windows on behalf of the back end. Each opener passes a
 * fixed spec and its log texts to one shared path, which raises an existing window or starts a
 * thread to build the configuration. That thread then hands the creation itself to the UI thread.
 */
#include "desktop/backend_windows.hpp"

#include "app/app_handle.hpp"
#include "shell/window_focus.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"
#include "settings/settings_cache.hpp"
#include "settings/settings_flags.hpp"

#include <thread>

namespace brimvale::desktop {
namespace {

constexpr auto kLogTarget = "brimvale_lib::desktop::windows";
constexpr auto kWindowTitle = "Brimvale";

// The log texts of one window, in the words of its opener.
struct WindowTexts {
    const char* already_open;
    const char* creating;
    const char* created;
    const char* failed;
};

// The configuration is built here, on the calling thread, because reading the theme may block;
// only the finished value moves to the UI thread.
void create_on_ui_thread(const BackendWindowSpec& spec, const WindowTexts& texts) {
    auto config = new_backend_window(spec);
    app::run_on_ui_thread([config = std::move(config), texts] {
        // The shell is fetched again because this runs later than the check in open_window, and it
        // may be gone by then.
        auto* shell = app::current_shell();
        if (!shell) return;
        if (auto created = shell->create_window(config); created) {
            log::info(kLogTarget, "{}", texts.created);
        } else {
            log::warn(kLogTarget, "{}: {}", texts.failed, created.error());
        }
    });
}

void open_window(const BackendWindowSpec& spec, const WindowTexts& texts) {
    auto* shell = app::current_shell();
    if (!shell) return;
    if (shell->has_window(spec.label)) {
        log::info(kLogTarget, "{}", texts.already_open);
        // The label is the key by which the shell finds the window, so it must differ between
        // specs.
        shell::show_and_focus_window(*shell, spec.label);
        return;
    }
    log::info(kLogTarget, "{}", texts.creating);
    // The theme may ask the desktop over D-Bus: off the caller's thread.
    std::thread([spec, texts] { create_on_ui_thread(spec, texts); }).detach();
}

}  // namespace

Rgba theme_background_color() {
    const auto theme = settings_cache::get_str("theme", "dark");
    if (theme == "light") return kLightThemeBackground;
    if (theme == "cream") return kCreamThemeBackground;
    if (theme == "system") {
        const auto light = platform::current_platform().system_facts->prefers_light_colours();
        // When the desktop's preference cannot be read, the dark colour is used.
        return light.value_or(false) ? kLightThemeBackground : kDarkThemeBackground;
    }
    return kDarkThemeBackground;
}

// Reads the theme and run mode from the settings cache at the time of the call, so a later theme
// change does not alter a configuration already built.
page_context::WindowConfig new_backend_window(const BackendWindowSpec& spec, std::string_view page) {
    page_context::WindowConfig config;
    config.label = spec.label;
    config.url = std::string(page);
    config.title = kWindowTitle;
    config.width = spec.width;
    config.height = spec.height;
    config.min_width = spec.min_width;
    config.min_height = spec.min_height;
    config.resizable = spec.resizable;
    // Starts hidden so that the user does not see an empty frame; the page shows the window once
    // it has loaded.
    config.visible = false;
    config.decorations = false;
    // An automated run must not take the keyboard focus from whatever else is on the desktop.
    config.focus = !settings_cache::e2e_mode();
    config.background = theme_background_color();
    return config;
}

void open_settings_window() {
    open_window(kSettingsWindow, {"Settings window already open, raising to foreground",
                                  "Creating settings window on a background thread", "Settings window created",
                                  "Failed to create settings window"});
}

void open_about_window() {
    open_window(kAboutWindow, {"About window already open, raising to foreground",
                               "Creating about window on a background thread", "About window created",
                               "Failed to create about window"});
}

void open_licenses_window() {
    open_window(kLicensesWindow, {"Licenses window already open, raising to foreground",
                                  "Creating licenses window on a background thread", "Licenses window created",
                                  "Failed to create licenses window"});
}

}  // namespace brimvale::desktop
