#pragma once
// The start-up plug of the process monitor's flag for the LLM step and the
// administrator mode: the delivery services' member, the set_run_as_admin
// handler and the start-up's reconciliation of the elevated autostart.

namespace brimvale::engine::audio {
struct Services;
}  // namespace brimvale::engine::audio

namespace brimvale::desktop {

// `services`: the dictation's watched-program flag.
void install_desktop_monitors(engine::audio::Services& services);

// Brings the elevated autostart entry in line with the settings on a thread
// of its own (one that cannot start leaves it to the next start).
void reconcile_admin_autostart_in_background();

}  // namespace brimvale::desktop
