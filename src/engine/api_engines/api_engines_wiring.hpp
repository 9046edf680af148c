#pragma once
// Start-up wiring of the cloud services: the engine commands of the service
// checks and the network scan. (The recognition stage names
// transcribe_with_service, cloud_recognisers.hpp, in the start-up wiring.)

#include "engine/router/engine_handlers.hpp"

namespace brimvale::engine::api_engines {

// Adds to `handlers` the handlers of `test_remote_server`,
// `test_openai_key`, `test_yandex_key` and `scan_network_servers` (each runs
// on the blocking pool).
void register_service_commands(router::EngineHandlers& handlers);

}  // namespace brimvale::engine::api_engines
