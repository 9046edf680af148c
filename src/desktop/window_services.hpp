#pragma once
// The program's window commands (keep a window on top, no focus on click,
// the monitors' work areas, the cursor) carried out by the running shell.

namespace brimvale::desktop {

// Fills the window members of the shell services; each call acts on the
// shell installed at the time of the call (app::current_shell), and fails
// with "no shell" when there is none.
void install_window_services();

}  // namespace brimvale::desktop
