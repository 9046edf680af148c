/*
 * Connects engine commands to the functions that carry them out. Each entry is a small callable
 * that passes on the request's parameters where they matter, together with the objects it
 * captured. The captures are references, so the recorder, the platform and the events object must
 * live as long as the table can be called. Commands go through on_blocking_pool, except stopping
 * the streaming test and diagnosing an error, which are plain DirectHandlers.
 */
#include "engine/audio/audio_check_commands.hpp"

#include "engine/audio/audio_state.hpp"
#include "engine/audio/audio_tracks.hpp"
#include "engine/audio/device_probe.hpp"
#include "engine/audio/mic_check.hpp"
#include "engine/router/blocking_handler.hpp"
#include "engine/router/router.hpp"


namespace brimvale::engine::audio {
namespace {

using router::EngineCommand;
using router::EngineResult;

// Has the signature the handlers here share, Json in and EngineResult out, so it can be registered
// by name.
EngineResult get_tracks(const Json& params) { return get_audio_tracks(params); }

}  // namespace

void register_audio_check_commands(router::EngineHandlers& handlers, Recorder& recorder, platform::Platform& platform,
                                   Events& events) {
    handlers.add(EngineCommand::TestMicrophone,
                 router::on_blocking_pool([&recorder, &platform](const Json& params) -> EngineResult {
                     // platform.audio is dereferenced when the command runs, not at registration,
                     // so it must be set by then.
                     return test_microphone(recorder, *platform.audio, params);
                 }));
    handlers.add(EngineCommand::TestMicrophoneStreaming,
                 router::on_blocking_pool([&recorder, &platform, &events](const Json& params) -> EngineResult {
                     return test_microphone_streaming(recorder, *platform.audio, events, params);
                 }));
    handlers.add(EngineCommand::StopMicTestStreaming,
                 router::DirectHandler([&recorder](const Json&) -> EngineResult {
                     // Reaches the running test through the same recorder's MicCheck, so it needs
                     // no parameters.
                     return stop_mic_test_streaming(recorder.mic_check());
                 }));
    handlers.add(EngineCommand::TestAllMicrophones,
                 router::on_blocking_pool([&recorder, &platform](const Json& params) -> EngineResult {
                     return test_all_microphones(recorder.mic_check(), platform, params);
                 }));
    handlers.add(EngineCommand::GetDevicesExtended,
                 router::on_blocking_pool([&platform](const Json& params) -> EngineResult {
                     return get_devices_extended(platform, params);
                 }));
    handlers.add(EngineCommand::DiagnoseError,
                 router::DirectHandler([](const Json& p) -> EngineResult { return diagnose_error(p); }));
    handlers.add(EngineCommand::CheckMicrophonePermission,
                 router::on_blocking_pool([&recorder, &platform](const Json&) -> EngineResult {
                     return check_microphone_permission(recorder.input_device_memory(), *platform.audio);
                 }));
    handlers.add(EngineCommand::GetAudioTracks, router::on_blocking_pool(get_tracks));
}

}  // namespace brimvale::engine::audio
