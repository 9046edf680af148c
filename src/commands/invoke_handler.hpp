#pragma once
// The single IPC invoke handler installed on the desktop shell. It recognises
// the shell command names byte for byte; synchronous commands answer before it
// returns, asynchronous ones are spawned on the runtime and answer later.

#include "shell/shell.hpp"

namespace brimvale::engine::router {
struct RouterServices;
}  // namespace brimvale::engine::router

namespace brimvale::commands {
struct ShellServices;
}  // namespace brimvale::commands

#include <cstddef>
#include <string_view>
#include <vector>

namespace brimvale::commands {

// The number of shell IPC commands `handle_invoke` recognises.
inline constexpr std::size_t kShellCommandCount = 44;

// Returns true when `invocation.cmd` is one of the shell commands (its answer
// goes through `invocation.respond`), false for any other name. `router` is
// what engine_command and the last-transcript commands call, `shell` what the
// other commands hand their work to; both outlive every asynchronous
// command's answer.
bool handle_invoke(const engine::router::RouterServices& router, const ShellServices& shell,
                   shell::Invocation& invocation);

}  // namespace brimvale::commands
