#pragma once
// The single IPC invoke handler installed on the desktop shell. It recognises
// the shell command names byte for byte; synchronous commands answer before it
// returns, asynchronous ones are spawned on the runtime and answer later.

#include "shell/shell.hpp"

#include <cstddef>

namespace brimvale::commands {

// The number of shell IPC commands `handle_invoke` recognises.
inline constexpr std::size_t kShellCommandCount = 40;

// Returns true when `invocation.cmd` is one of the shell commands (its answer
// goes through `invocation.respond`), false for any other name.
bool handle_invoke(shell::Invocation& invocation);

}  // namespace brimvale::commands
