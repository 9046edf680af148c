#pragma once
// The start-up plug of the hang watchdog, the display and fullscreen
// monitors, the process monitor's flag for the LLM step and the
// administrator mode: one registration that fills their members of the
// start-up, shell and delivery services and the set_run_as_admin handler.

namespace brimvale::engine::audio {
struct Services;
}  // namespace brimvale::engine::audio

namespace brimvale::desktop {

// `services`: the dictation's watched-program flag.
void install_desktop_monitors(engine::audio::Services& services);

}  // namespace brimvale::desktop
