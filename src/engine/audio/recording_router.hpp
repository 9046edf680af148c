#pragma once
// Adds the recording commands to a handler table: start, stop, cancel and
// retry of a dictation and the recording status. Called once at start-up.

#include "engine/router/engine_handlers.hpp"

namespace brimvale::engine::audio {

struct Services;

// The commands work with `services`, which outlives them.
void register_recording_commands(router::EngineHandlers& handlers, Services& services);

}  // namespace brimvale::engine::audio
