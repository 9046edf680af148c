#pragma once
// The application handle: the one shell instance, installed by process entry
// and reachable from tasks and callbacks that need to emit events or reach
// the UI thread. Before installation (and in unit tests that install none)
// events go nowhere and UI-thread work runs inline.

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace brimvale::shell {
class Shell;
}  // namespace brimvale::shell

namespace brimvale::app {

// Installs the shell that later calls reach. The shell must outlive every
// caller; `install_shell(nullptr)` detaches it again (shutdown, tests).
void install_shell(shell::Shell* shell);

// The installed shell, or nullptr.
shell::Shell* current_shell();

// Emits a back-end event to every window. Safe from any thread.
void emit_event(const std::string& event, const nlohmann::json& payload);

// Runs `task` on the UI thread (inline when no shell is installed).
void run_on_ui_thread(std::function<void()> task);

// Runs `task` at once when called on the UI thread or with no shell
// installed, else queues it to the UI thread.
void run_here_or_on_ui_thread(std::function<void()> task);

}  // namespace brimvale::app
