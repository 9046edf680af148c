#include "engine/audio/recording_router.hpp"

#include "engine/audio/audio_state.hpp"
#include "engine/audio/recording_commands.hpp"
#include "engine/router/router.hpp"

namespace brimvale::engine::audio {

void install_recording_commands(Services& services) {
    using router::EngineCommand;
    using router::EngineResult;
    using router::Json;
    router::install_engine_handler(EngineCommand::StartRecording,
                                   router::DirectHandler([&services](const Json& params) {
                                       return start_recording(services, params);
                                   }));
    router::install_engine_handler(EngineCommand::StopRecording,
                                   router::DirectHandler([&services](const Json&) { return stop_recording(services); }));
    router::install_engine_handler(
        EngineCommand::CancelRecording,
        router::DirectHandler([&services](const Json&) { return cancel_recording(services); }));
    router::install_engine_handler(
        EngineCommand::RetryTranscription,
        router::DirectHandler([&services](const Json&) { return retry_transcription(services); }));
    router::install_engine_handler(EngineCommand::GetRecordingStatus, router::DirectHandler([&services](const Json&) {
                                       return EngineResult(get_recording_status(services.recorder, *services.clock));
                                   }));
}

}  // namespace brimvale::engine::audio
