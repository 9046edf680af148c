/*
 * Binds the engine's recording commands to the functions that carry them out. Each handler
 * captures `services` by reference and looks up its parts when the command runs, not at
 * registration. Only the start command reads the request's parameters.
 */
#include "engine/audio/recording_router.hpp"

#include "engine/audio/audio_state.hpp"
#include "engine/audio/recording_commands.hpp"
#include "engine/router/router.hpp"

namespace brimvale::engine::audio {

void register_recording_commands(router::EngineHandlers& handlers, Services& services) {
    using router::EngineCommand;
    using router::EngineResult;
    using router::Json;
    handlers.add(EngineCommand::StartRecording,
                 router::DirectHandler([&services](const Json& params) {
                     return start_recording(services, params);
                 }));
    handlers.add(EngineCommand::StopRecording,
                 router::DirectHandler([&services](const Json&) { return stop_recording(services); }));
    handlers.add(
        EngineCommand::CancelRecording,
        router::DirectHandler([&services](const Json&) { return cancel_recording(services); }));
    handlers.add(
        EngineCommand::RetryTranscription,
        router::DirectHandler([&services](const Json&) { return retry_transcription(services); }));
    // Status needs just the recorder and the clock, and its answer is wrapped here into the
    // handler's result type. `services.clock` is dereferenced at each call, so it must be set by
    // then.
    handlers.add(EngineCommand::GetRecordingStatus, router::DirectHandler([&services](const Json&) {
                     return EngineResult(get_recording_status(services.recorder, *services.clock));
                 }));
}

}  // namespace brimvale::engine::audio
