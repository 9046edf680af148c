/*
 * Binds four engine commands to their functions, wrapping each in on_blocking_pool so that waiting
 * on a network answer takes place on the pool. It only fills the table it is given: no check or
 * scan is started here.
 */
#include "engine/api_engines/api_engines_wiring.hpp"

#include "runtime/async_runtime.hpp"
#include "engine/api_engines/network_scan.hpp"
#include "engine/api_engines/service_checks.hpp"
#include "engine/router/blocking_handler.hpp"
#include "engine/router/router.hpp"

#include <utility>

namespace brimvale::engine::api_engines {
void register_service_commands(router::EngineHandlers& handlers) {
    using router::EngineCommand;
    handlers.add(EngineCommand::TestRemoteServer, router::on_blocking_pool(test_remote_server));
    handlers.add(EngineCommand::TestOpenaiKey, router::on_blocking_pool(test_openai_key));
    handlers.add(EngineCommand::TestYandexKey, router::on_blocking_pool(test_yandex_key));
    handlers.add(EngineCommand::ScanNetworkServers, router::on_blocking_pool(scan_network_servers));
}

}  // namespace brimvale::engine::api_engines
