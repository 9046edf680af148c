#pragma once
// Start-up wiring of the cloud services: the engine commands of the service
// checks and the network scan, and the cloud recognisers plugged into the
// transcription pipeline.

namespace brimvale::engine::audio {
struct Services;
}  // namespace brimvale::engine::audio

namespace brimvale::engine::api_engines {

// Installs the handlers of `test_remote_server`, `test_openai_key`,
// `test_yandex_key` and `scan_network_servers` (each runs on the blocking pool).
void install_service_commands();

// Plugs `transcribe_with_service` into the pipeline's recognition stage
// (dictation, retry and file transcription), handing local service names to
// the pipeline's own local dispatch.
void install_cloud_recognisers(audio::Services& services);

}  // namespace brimvale::engine::api_engines
