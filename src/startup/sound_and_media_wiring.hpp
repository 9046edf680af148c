#pragma once
// Plugs the output devices, the error cue and the saved recordings'
// retention into the places that use them: the engine command
// `list_audio_output_devices`, the insertion task's error cue and the engine
// initialisation's recording clean-up. (A recording's cues, mute and media
// pause are the services' cues, mute and media values, the saving stage is
// Services::start_save, and the shutdown's unmute is wired with the shutdown
// steps.)

#include "engine/audio/feedback_player.hpp"
#include "engine/router/engine_handlers.hpp"
#include "platform/platform.hpp"

#include <cstdint>
#include <string>

namespace brimvale::startup {

// Adds `list_audio_output_devices` to `handlers`: the output devices listed
// are those of `platform`, which outlives the command.
void register_audio_output_commands(engine::router::EngineHandlers& handlers, platform::Platform& platform);

// The insertion's error cue (the TypingInserter's error cue): queues on
// `cues` the `sound` setting's file (the built-in error cue for "") at `volume` percent,
// capped at the feedback sounds' maximum, on `output_device` ("" for the
// default output). A sound that cannot be queued is dropped.
void play_insertion_error_cue(engine::audio::FeedbackPlayer& cues, const std::string& sound, std::uint64_t volume,
                              const std::string& output_device);

}  // namespace brimvale::startup
