#pragma once
// Adds to a handler table the engine commands of the microphone checks, the
// device list and diagnosis, and the audio tracks of media files.

#include "engine/router/engine_handlers.hpp"
#include "app/events.hpp"

namespace brimvale::platform {
struct Platform;
}

namespace brimvale::engine::audio {

class Recorder;

// The microphone checks refuse while `recorder` (which outlives the router)
// is not Idle. Every check and the device list reach the microphones of
// `platform`, which outlives the router too; the microphone checks and the
// permission check look the device up through the recorder's input device
// memory, and the streaming check stores its levels as the current audio
// level of `recorder`.
void register_audio_check_commands(router::EngineHandlers& handlers, Recorder& recorder, platform::Platform& platform,
                                   Events& events);

}  // namespace brimvale::engine::audio
