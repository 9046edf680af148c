#pragma once
// The shell's own commands ("plugin:<plugin>|<command>"), as every shell and
// the test bridge decide them: the grant table first, then the plug-in.

#include "page_context/command_grants.hpp"
#include "shell/shell.hpp"

namespace brimvale::shell {

inline constexpr std::string_view kPluginCommandPrefix = "plugin:";

// The grant table every plugin: call is checked against. Until installed, the
// table built from the compiled-in capability. Process-wide; safe from any
// thread.
void install_command_grants(page_context::CommandGrantTable table);

// Decides one plugin: call from the window `invocation.window_label` (""
// for a caller without a window, which no grant names): "Command <name> not
// allowed by ACL" when no grant matches; then "plugin <p> not found" or
// "Command <name> not found" for what the shell does not have; else the
// command runs on `shell` and answers through `invocation.respond` (a file
// dialog later, once the user chose). REQUIRES: the shell's UI thread.
void run_plugin_command(Shell& shell, Invocation& invocation);

// Starts this program again as it was started, told to wait for this
// instance to end (so the single-instance guard does not turn it away), and
// ends the event loop with code 0. An error text when it could not start.
InvokeResult restart_program(Shell& shell);

}  // namespace brimvale::shell
