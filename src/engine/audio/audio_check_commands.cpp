#include "engine/audio/audio_check_commands.hpp"

#include "async_runtime.hpp"
#include "engine/audio/audio_tracks.hpp"
#include "engine/audio/device_probe.hpp"
#include "engine/audio/mic_check.hpp"
#include "engine/router/router.hpp"

#include <utility>

namespace brimvale::engine::audio {
namespace {

using router::Completion;
using router::EngineCommand;
using router::EngineResult;

// The checks open devices, listen and run ffprobe: each runs on the blocking
// pool with its own copy of the parameters, so the router never waits.
router::AwaitedHandler on_blocking_pool(EngineResult (*body)(const Json&)) {
    return [body](const Json& params, Completion done) {
        runtime::spawn_blocking([body, params = params, done = std::move(done)] { done(body(params)); });
    };
}

EngineResult get_tracks(const Json& params) { return get_audio_tracks(params); }

}  // namespace

void install_audio_check_commands() {
    router::install_engine_handler(EngineCommand::TestMicrophone, on_blocking_pool(test_microphone));
    router::install_engine_handler(EngineCommand::TestMicrophoneStreaming, on_blocking_pool(test_microphone_streaming));
    router::install_engine_handler(EngineCommand::StopMicTestStreaming,
                                   router::DirectHandler([](const Json&) -> EngineResult { return stop_mic_test_streaming(); }));
    router::install_engine_handler(EngineCommand::TestAllMicrophones, on_blocking_pool(test_all_microphones));
    router::install_engine_handler(EngineCommand::GetDevicesExtended, on_blocking_pool(get_devices_extended));
    router::install_engine_handler(EngineCommand::DiagnoseError,
                                   router::DirectHandler([](const Json& p) -> EngineResult { return diagnose_error(p); }));
    router::install_engine_handler(EngineCommand::CheckMicrophonePermission,
                                   on_blocking_pool([](const Json&) -> EngineResult { return check_microphone_permission(); }));
    router::install_engine_handler(EngineCommand::GetAudioTracks, on_blocking_pool(get_tracks));
}

}  // namespace brimvale::engine::audio
