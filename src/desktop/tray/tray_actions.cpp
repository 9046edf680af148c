/*
 * Turns the id of a clicked tray menu item into an action. on_tray_menu_event looks up the shell,
 * tries the fixed ids in exact_item and hands an id that matched none to prefixed_item, which
 * reads a parameter from the text after the prefix. Some actions work on windows directly, others
 * emit an event, and the microphone and translation settings are written on detached threads so
 * that the click handler does not wait for the file. Whatever those threads and the profile task
 * hold by reference must outlive them. reveal_floating_bar also serves the clicks on the icon
 * itself.
 */
#include "desktop/tray/tray_actions.hpp"

#include "app/app_handle.hpp"
#include "commands/shell_services.hpp"
#include "desktop/backend_windows.hpp"
#include "desktop/tray/tray_clock.hpp"
#include "desktop/tray/tray_icon.hpp"
#include "shell/window_focus.hpp"
#include "runtime/async_runtime.hpp"
#include "engine/clipboard_copy.hpp"
#include "engine/history_save/history_save.hpp"
#include "engine/audio/input_device.hpp"
#include "engine/file_ops/folder_openers.hpp"
#include "engine/router/router.hpp"
#include "hotkeys/hotkey_state.hpp"
#include "log/log.hpp"
#include "settings/settings_file.hpp"
#include "settings/settings_watcher.hpp"
#include "shell/plugin_commands.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace brimvale::desktop::tray {
namespace {

using Json = nlohmann::json;

constexpr auto kLogTarget = "brimvale_lib::tray";
constexpr auto kMainWindow = "main";
constexpr auto kSettingsWindowLabel = "settings";
constexpr auto kAboutWindowLabel = "about";
constexpr auto kLoadFileEvent = "context-menu:load-file";

constexpr std::string_view kSwitchModelPrefix = "switch_model:";
constexpr std::string_view kSetMicPrefix = "set_mic:";
constexpr std::string_view kSetProfilePrefix = "set_profile:";
constexpr std::string_view kSetTranslatePrefix = "set_translate:";

void emit(const std::string& event, const Json& payload) { app::emit_event(event, payload); }

// Hides the bar only when it is known to be visible. A failed visibility query counts as hidden,
// so the click then reveals the bar.
void toggle_bar(shell::Shell& shell) {
    if (!shell.has_window(kMainWindow)) return;
    const auto visible = shell.is_window_visible(kMainWindow);
    if (visible && *visible) {
        (void)shell.hide_window(kMainWindow);
    } else {
        reveal_floating_bar(shell, kMainWindow);
    }
}

void pause_hotkeys(const commands::ShellServices& services) {
    // The toggle answers with the state it has just set, so the log names the new state; the
    // indicators are refreshed after the change, not before it.
    const bool paused = services.hotkeys.toggle_hotkeys_paused();
    log::info(kLogTarget, "Hotkeys {} via tray", paused ? "paused" : "resumed");
    services.refresh_indicators();
}

// Runs on the thread started in prefixed_item. The setting is written before the device memory is
// cleared and the event goes out, so that code which reacts to either step can already read the
// new name. A failed write is logged and the remaining steps still run.
void persist_input_device(const commands::ShellServices& services, engine::audio::InputDeviceMemory& device_memory,
                          const std::string& name) {
    if (auto written = persist_setting("input_device", name); !written) {
        log::warn(kLogTarget, "Tray: persist input_device failed: {}", written.error());
    }
    device_memory.forget();
    emit("bv:input_device_changed", Json(name));
    services.refresh_indicators();
}

void persist_translate_target(const std::string& language) {
    if (auto written = persist_setting("translate_target_language", language); !written) {
        log::warn(kLogTarget, "Tray: persist translate target failed: {}", written.error());
    }
    // Announces the tray's own write through the settings watcher's event, with a null payload:
    // listeners have to read the settings again to learn the language.
    emit(settings_watcher::kChangedExternallyEvent, nullptr);
}

void set_profile_task(const engine::router::EngineHandlers& handlers, const std::string& id) {
    // The id is copied because the caller's string may be gone when the task runs, while the
    // handlers are only referenced. The outcome arrives in the callback, which logs nothing but a
    // failure.
    runtime::spawn([&handlers, id] {
        engine::router::route_handler_command(
            handlers, engine::router::EngineCommand::SetActiveProfile, Json{{"id", id}},
            [](engine::router::EngineResult result) {
                if (!result) log::warn(kLogTarget, "Tray: set active profile failed: {}", result.error().display());
            });
    });
}

void copy_last(const engine::delivery::LastTranscript& last_transcript) {
    const auto text = last_transcript.get();
    if (!text) {
        log::info(kLogTarget, "No transcript available to copy");
        return;
    }
    engine::copy_to_clipboard(*text);
}

void improve_last(const commands::ShellServices& services, const engine::delivery::LastTranscript& last_transcript) {
    const auto text = last_transcript.get();
    if (!text) {
        log::info(kLogTarget, "Nothing to improve / empty LLM output");
        return;
    }
    // The callback captures nothing, so it may run after this function has returned. The answer
    // false covers both a missing text and an empty model output, hence the shared message.
    services.improve_text_and_copy(*text, [](bool copied) {
        log::info(kLogTarget, "{}", copied ? "Improved last transcript via LLM → clipboard"
                                           : "Nothing to improve / empty LLM output");
    });
}

void improve_clipboard(const commands::ShellServices& services) {
    services.improve_clipboard_flow([](bool copied) {
        log::info(kLogTarget, "{}",
                  copied ? "Improved clipboard text via LLM → clipboard" : "Clipboard empty / empty LLM output");
    });
}

// A listener of `event` that runs `action` once and removes itself. The
// answer says whether it fired; `remove` takes it away unfired.
class OneTimeListener : public std::enable_shared_from_this<OneTimeListener> {
public:
    // The constructor is private, so each listener is made here and owned by a shared_ptr; the
    // self reference and the weak pointer below both need that.
    static std::shared_ptr<OneTimeListener> listen(shell::Shell& shell, const std::string& event,
                                                   std::function<void()> action) {
        auto listener = std::shared_ptr<OneTimeListener>(new OneTimeListener(shell, std::move(action)));
        // Keeps itself alive until it fired or was removed.
        listener->self_ = listener;
        // The callback holds a weak pointer only: a call that comes after the listener was
        // released finds no object and does nothing.
        std::weak_ptr<OneTimeListener> weak = listener;
        listener->id_ = shell.listen(event, [weak](const Json&) {
            if (auto self = weak.lock()) self->fire();
        });
        // Set after id_ is stored. An event delivered on another thread while listen is still
        // returning would otherwise lead finish to unlisten with id_ still 0.
        listener->registered_.store(true);
        return listener;
    }
    void remove() {
        if (done_.exchange(true)) return;
        finish();
    }

private:
    OneTimeListener(shell::Shell& shell, std::function<void()> action) : shell_(shell), action_(std::move(action)) {}
    void fire() {
        // fire and remove race for this one flag and the first to set it wins. A second event
        // before the unlisten, or a remove after the firing, returns here, so the action runs at
        // most once and finish has a single caller.
        if (done_.exchange(true)) return;
        action_();
        finish();
    }
    // Waits until listen has stored the id, then takes the listener off the shell. The wait spins,
    // which suits the short gap between the registration and the flag.
    void finish() {
        while (!registered_.load()) std::this_thread::yield();
        shell_.unlisten(id_);
        // Comes last because it ends the self-ownership: the object lives on only as long as some
        // caller still holds a reference.
        self_.reset();
    }
    shell::Shell& shell_;
    std::function<void()> action_;
    std::uint64_t id_ = 0;
    std::atomic<bool> registered_{false};
    std::atomic<bool> done_{false};
    std::shared_ptr<OneTimeListener> self_;
};

void open_history(shell::Shell& shell) {
    // Read before the window is opened, since afterwards the answer could not tell a new window
    // from an old one. An existing window gets the event at once; a new one gets it when it
    // reports that it is ready.
    const bool existed = shell.has_window(kSettingsWindowLabel);
    open_settings_window();
    const auto emit_history = [] { emit("bv:open_history_tab", Json::object()); };
    if (existed) {
        emit_history();
    } else {
        OneTimeListener::listen(shell, "bv:settings_window_ready", emit_history);
    }
}

// One request to the update server per click: a new About window asks as it
// opens; one already open is asked to check again.
void check_updates(shell::Shell& shell) {
    // Asked before opening, for the same reason as in open_history.
    const bool existed = shell.has_window(kAboutWindowLabel);
    open_about_window();
    if (existed) emit("bv:check_for_updates", Json::object());
}

void restart_bar(shell::Shell& shell) {
    if (!shell.has_window(kMainWindow)) {
        log::warn(kLogTarget, "restart_bar: main window not found");
        return;
    }
    // Shows the bar only when it is known to be hidden; if the query fails, its visibility is left
    // alone and the reload still goes ahead.
    if (const auto visible = shell.is_window_visible(kMainWindow); visible && !*visible) {
        (void)shell.show_window(kMainWindow);
    }
    if (auto reloaded = shell.reload_window(kMainWindow); !reloaded) {
        log::warn(kLogTarget, "restart_bar: reload failed: {}", reloaded.error());
    } else {
        log::info(kLogTarget, "Bar webview reloaded via tray");
    }
}

// Answers whether the id is one of the fixed ones, not whether the action worked: a known id whose
// window is missing or whose call failed still gives true. False sends the id on to prefixed_item,
// so a new fixed id needs a branch here.
bool exact_item(const commands::ShellServices& services, const engine::delivery::LastTranscript& last_transcript,
                shell::Shell& shell, const std::string& id) {
    if (id == "toggle_bar") {
        toggle_bar(shell);
    } else if (id == "toggle_recording") {
        emit("bv:tray_toggle_recording", Json::object());
    } else if (id == "pause_hotkeys") {
        pause_hotkeys(services);
    } else if (id == "load_file") {
        // Addressed to the main window alone, unlike the events sent through emit; without that
        // window the click has no effect.
        if (shell.has_window(kMainWindow)) shell.emit_to(kMainWindow, kLoadFileEvent, nullptr);
    } else if (id == "copy_last") {
        copy_last(last_transcript);
    } else if (id == "improve_last") {
        improve_last(services, last_transcript);
    } else if (id == "improve_clipboard") {
        improve_clipboard(services);
    } else if (id == "history") {
        open_history(shell);
    } else if (id == "settings") {
        open_settings_window();
    } else if (id == "logs_folder") {
        (void)engine::file_ops::open_data_folder("logs");
    } else if (id == "recordings_folder") {
        (void)engine::file_ops::open_data_folder("recordings");
    } else if (id == "about") {
        open_about_window();
    } else if (id == "check_updates") {
        check_updates(shell);
    } else if (id == "restart_bar") {
        restart_bar(shell);
    } else if (id == "restart_app") {
        log::info(kLogTarget, "Restarting the app via tray");
        if (auto restarted = shell::restart_program(shell); !restarted) {
            log::warn(kLogTarget, "{}", restarted.error());
        }
    } else if (id == "quit") {
        log::info(kLogTarget, "Quit requested from tray menu");
        services.exit_now();
    } else {
        return false;
    }
    return true;
}

// Takes everything after the prefix as the parameter, so later colons stay part of it:
// "set_mic:USB: Front" has the 8-character prefix "set_mic:" and yields "USB: Front". No prefix
// begins another one, so the order of the branches does not matter. An id without a known prefix
// does nothing here.
void prefixed_item(const commands::ShellServices& services, const engine::router::EngineHandlers& handlers,
                   engine::audio::InputDeviceMemory& device_memory, const std::string& id) {
    if (id.starts_with(kSwitchModelPrefix)) {
        const auto model = id.substr(kSwitchModelPrefix.size());
        log::info(kLogTarget, "Tray: switch model → {}", model);
        emit("bv:tray_switch_model", Json{{"model_id", model}});
    } else if (id.starts_with(kSetMicPrefix)) {
        const auto name = id.substr(kSetMicPrefix.size());
        log::info(kLogTarget, "Tray: switch microphone → {}", name);
        // The name is copied into the thread; services and device_memory are references and must
        // stay valid until the detached thread ends.
        std::thread([&services, &device_memory, name] { persist_input_device(services, device_memory, name); })
            .detach();
    } else if (id.starts_with(kSetProfilePrefix)) {
        const auto profile = id.substr(kSetProfilePrefix.size());
        log::info(kLogTarget, "Tray: set active profile → {}", profile);
        set_profile_task(handlers, profile);
    } else if (id.starts_with(kSetTranslatePrefix)) {
        const auto language = id.substr(kSetTranslatePrefix.size());
        log::info(kLogTarget, "Tray: set translate target → {}", language);
        std::thread([language] { persist_translate_target(language); }).detach();
    }
}

}  // namespace

// Reads the whole settings object, replaces or adds one key and writes everything back, which
// keeps the other settings. The value is stored as a JSON string. A failed read returns before
// anything is written.
tl::expected<void, std::string> persist_setting(const std::string& key, const std::string& value) {
    // Held until the function returns, so that the read and the write form one step; released in
    // between, a change made by another holder could be overwritten with older data.
    settings_cache::SettingsFileHold hold;
    auto settings = settings_cache::read_settings_object();
    if (!settings) return tl::unexpected(settings.error().message());
    (*settings)[key] = value;
    if (auto written = settings_cache::write_own_settings_object(*settings); !written) {
        return tl::unexpected(written.error().message());
    }
    return {};
}

void on_tray_menu_event(const commands::ShellServices& services, const engine::delivery::LastTranscript& last_transcript,
                        const engine::router::EngineHandlers& handlers, engine::audio::InputDeviceMemory& device_memory,
                        const std::string& item_id) {
    log::info(kLogTarget, "Tray menu event: {}", item_id);
    auto* shell = app::current_shell();
    // Without a shell no item is carried out, not even quit; the click has only been logged.
    if (!shell) return;
    if (!exact_item(services, last_transcript, *shell, item_id)) {
        prefixed_item(services, handlers, device_memory, item_id);
    }
}

void reveal_floating_bar(shell::Shell& shell, const std::string& label) {
    shell::show_and_focus_window(shell, label);
    emit("window:shown", nullptr);
}

}  // namespace brimvale::desktop::tray
