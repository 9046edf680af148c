#pragma once
// The start-up plug of the administrator mode: the set_run_as_admin handler
// and the start-up's reconciliation of the elevated autostart. (The LLM
// step's watched-program flag, process_monitor_target_running, is named in
// the start-up wiring.)

#include "engine/router/engine_handlers.hpp"

namespace brimvale::desktop {

// Adds the set_run_as_admin handler to `handlers`.
void register_admin_mode_commands(engine::router::EngineHandlers& handlers);

// Brings the elevated autostart entry in line with the settings on a thread
// of its own (one that cannot start leaves it to the next start).
void reconcile_admin_autostart_in_background();

}  // namespace brimvale::desktop
