#pragma once
// A wedged UI thread on request, for automated runs: the test bridge's
// "ui_block" action blocks the shell's event loop for a while, bracketed as
// a synchronous command of the given name, as a hung command would.

#include "shell/shell.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <string>

namespace brimvale::desktop {

// {"ms": n, "mark": name}: queues the block on the UI thread and answers
// {"queued": true} at once. A missing or mistyped field is an error text.
tl::expected<nlohmann::json, std::string> block_ui_loop(shell::Shell& shell, const nlohmann::json& body);

}  // namespace brimvale::desktop
