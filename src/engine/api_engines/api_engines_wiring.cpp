#include "engine/api_engines/api_engines_wiring.hpp"

#include "async_runtime.hpp"
#include "engine/api_engines/cloud_recognisers.hpp"
#include "engine/api_engines/network_scan.hpp"
#include "engine/api_engines/service_checks.hpp"
#include "engine/router/blocking_handler.hpp"
#include "engine/router/router.hpp"
#include "engine/dictation/services.hpp"
#include "engine/transcription/transcription_task.hpp"

#include <utility>

namespace brimvale::engine::api_engines {
void install_service_commands() {
    using router::EngineCommand;
    router::install_engine_handler(EngineCommand::TestRemoteServer, router::on_blocking_pool(test_remote_server));
    router::install_engine_handler(EngineCommand::TestOpenaiKey, router::on_blocking_pool(test_openai_key));
    router::install_engine_handler(EngineCommand::TestYandexKey, router::on_blocking_pool(test_yandex_key));
    router::install_engine_handler(EngineCommand::ScanNetworkServers, router::on_blocking_pool(scan_network_servers));
}

void install_cloud_recognisers(audio::Services& services) {
    // The local recognisers are the ones of these services, filled by their
    // own wiring; `services` outlives every dictation.
    services.transcription.transcribe_with_service = [&services](const std::string& service, audio::SharedAudio audio,
                                                                 const SettingsSnapshot& config) {
        const auto local = [&services, &config](const std::string& name, audio::SharedAudio samples) {
            return transcription::transcribe_locally(services.transcription, name, std::move(samples), config);
        };
        return transcribe_with_service(service, std::move(audio), local, {}, config);
    };
}

}  // namespace brimvale::engine::api_engines
