#pragma once
// The updater plug-in's commands as pages call them ("plugin:updater|…"):
// `check` (null or the offered update), `download` {rid} (the verified
// package kept in the updates folder, which is then opened; progress through
// the download-progress event), `install` and `download_and_install` (refused
// on Linux). The network work runs on the blocking pool.

#include "shell/shell.hpp"

#include <string_view>

namespace brimvale::shell::updater {

// Answers through `respond`, later, from the blocking pool.
void run_updater_command(Shell& shell, std::string_view command, const Json& args, Responder respond);

}  // namespace brimvale::shell::updater
