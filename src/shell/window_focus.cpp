/*
 * Shows a window, then, outside e2e mode, asks for focus even if showing it failed.
 */
#include "shell/window_focus.hpp"

#include "settings/settings_flags.hpp"

namespace brimvale::shell {

void show_and_focus_window(shell::Shell& shell, const std::string& label) {
    (void)shell.show_window(label);
    if (!settings_cache::e2e_mode()) (void)shell.focus_window(label);
}

}  // namespace brimvale::shell
