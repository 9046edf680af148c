#pragma once
// How every shell hands one invocation to the back end's handler, so that the
// page always gets exactly one answer whatever the handler does.

#include "shell/shell.hpp"

#include <string>

namespace brimvale::shell {

// Wraps `deliver` so that its caller receives exactly one answer: the first
// call is passed on and later ones are dropped (with a warning); when the last
// copy of the returned responder is destroyed unanswered, `deliver` receives
// `unanswered_command_error(cmd)` from the thread that dropped it.
// `deliver` must be callable from any thread.
Responder answer_once(const std::string& cmd, Responder deliver);

// The error text a caller receives when a handler accepted a command and then
// dropped it without answering.
std::string unanswered_command_error(const std::string& cmd);

// Runs `handler` on `invocation` (whose responder should come from
// answer_once); the shell's own "plugin:" commands are decided and run on
// `shell` instead. A missing handler or one that returns false is answered
// with unknown_command_error; an exception thrown by the handler is answered
// with "command {cmd} failed: {what}" and does not propagate.
void run_invoke_handler(Shell& shell, const InvokeHandler& handler, Invocation& invocation);

}  // namespace brimvale::shell
