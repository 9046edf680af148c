#pragma once
// The program's window commands (keep a window on top, no focus on click,
// the monitors' work areas, the cursor) carried out by the running shell.
// Each call acts on the shell installed at the time of the call
// (app::current_shell), and fails with "no shell" when there is none.

#include "commands/shell_services.hpp"

#include <string>
#include <vector>

namespace brimvale::desktop {

tl::expected<void, std::string> set_window_topmost(const std::string& label, bool enabled);
tl::expected<void, std::string> set_no_activate_style(const std::string& label, bool enabled);
tl::expected<std::vector<commands::MonitorArea>, std::string> monitor_work_areas();
tl::expected<commands::Point, std::string> cursor_position();

}  // namespace brimvale::desktop
