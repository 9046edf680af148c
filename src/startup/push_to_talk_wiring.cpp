/*
 * Connects key bindings to dictation through one shared PttActions object. The binding listener,
 * the poller and the taker all receive it, so they work on the same actions.
 */
#include "startup/push_to_talk_wiring.hpp"

#include "app/app_handle.hpp"
#include "commands/shell_services.hpp"
#include "engine/dictation/push_to_talk.hpp"
#include "hotkeys/binding_hotkey.hpp"
#include "hotkeys/ptt_actions.hpp"
#include "startup/event_listeners.hpp"
#include "startup/setup_hook.hpp"

#include <memory>

namespace brimvale::startup {

void start_push_to_talk(const commands::ShellServices& shell, engine::dictation::Services& services) {
    auto actions = std::make_shared<hotkeys::PttActions>();
    listen_for_bindings(std::make_shared<hotkeys::BindingHotkey>(hotkeys::BindingEnvironment{
        .hotkeys = shell.hotkeys,
        .events = shell.events,
        .actions = actions,
        .own_main_window = [] { return static_cast<std::int64_t>(commands::own_main_hwnd().load()); },
    }));
    // The taker is started while the arguments are evaluated, so it exists before the poller
    // starts. The binding listener was registered before both.
    start_push_to_talk_poller(shell, actions, engine::dictation::start_push_to_talk_taker(services, actions));
}

}  // namespace brimvale::startup
