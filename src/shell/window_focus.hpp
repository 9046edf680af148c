#pragma once
// Bringing one of the program's own windows forward.

#include "shell/shell.hpp"

#include <string>

namespace brimvale::shell {

// Shows the window (un-minimised) and, outside the automated-run mode, gives
// it the focus; in that mode the foreground stays where it is, so automated
// runs never steal it. Failures of the shell are ignored.
void show_and_focus_window(shell::Shell& shell, const std::string& label);

}  // namespace brimvale::shell
