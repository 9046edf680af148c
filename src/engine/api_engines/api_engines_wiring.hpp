#pragma once
// Start-up wiring of the cloud services: the engine commands of the service
// checks and the network scan. (The recognition stage names
// transcribe_with_service, cloud_recognisers.hpp, in the start-up wiring.)

namespace brimvale::engine::api_engines {

// Installs the handlers of `test_remote_server`, `test_openai_key`,
// `test_yandex_key` and `scan_network_servers` (each runs on the blocking pool).
void install_service_commands();

}  // namespace brimvale::engine::api_engines
