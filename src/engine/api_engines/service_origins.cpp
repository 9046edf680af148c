/*
 * Works out the origin of each cloud service and keeps one process-wide pair of them behind a
 * lock. The first read fills the pair and later reads return copies of it, so a change of the
 * environment after that goes unnoticed, while a replacement shows from the next read on.
 */
#include "engine/api_engines/service_origins.hpp"

#include "engine/http/http_common.hpp"

#include <fmt/format.h>

#include <mutex>
#include <optional>

namespace brimvale::engine::api_engines {
namespace {

std::optional<CloudEndpoints>& installed() {
    static std::optional<CloudEndpoints> endpoints;
    return endpoints;
}
std::mutex g_lock;

}  // namespace

std::string service_origin(std::string_view id, std::string_view built_in, const EnvLookup& env) {
    const std::string knob = fmt::format("BRIMVALE_TEST_{}_ORIGIN", id);
    std::optional<std::string> origin = honoured_test_knob(knob.c_str(), env);
    // An override set to the empty string counts as not set.
    if (!origin || origin->empty()) return std::string(built_in);
    return http::trim_trailing_slashes(std::move(*origin));
}

std::string service_origin(std::string_view id, std::string_view built_in) {
    return service_origin(id, built_in, read_process_env);
}

CloudEndpoints cloud_endpoints() {
    std::lock_guard hold(g_lock);
    auto& endpoints = installed();
    // Not entered after set_cloud_endpoints, whose pair then wins without a look at the
    // environment.
    if (!endpoints) {
        endpoints = CloudEndpoints{service_origin("OPENAI", kOpenAiOrigin), service_origin("YANDEX", kYandexSttOrigin)};
    }
    return *endpoints;
}

void set_cloud_endpoints(CloudEndpoints endpoints) {
    std::lock_guard hold(g_lock);
    installed() = std::move(endpoints);
}

}  // namespace brimvale::engine::api_engines
