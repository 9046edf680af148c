#pragma once
// Where the hosted services live. The origins (scheme, host and port) are
// constants of the build; an automated run may point a service at a local
// fake through BRIMVALE_TEST_<ID>_ORIGIN ("scheme://host:port"). The paths
// are always the services' own.

#include "runtime/test_knobs.hpp"

#include <string>
#include <string_view>

namespace brimvale::engine::api_engines {

inline constexpr std::string_view kOpenAiOrigin = "https://api.openai.com";
inline constexpr std::string_view kYandexSttOrigin = "https://stt.api.cloud.yandex.net";

inline constexpr std::string_view kOpenAiTranscriptionsPath = "/v1/audio/transcriptions";
inline constexpr std::string_view kOpenAiModelsPath = "/v1/models";
inline constexpr std::string_view kYandexRecognizePath = "/speech/v1/stt:recognize";

// `built_in`, or the honoured test knob BRIMVALE_TEST_<id>_ORIGIN (trailing
// "/" removed). `id` is upper case ("OPENAI"). `env` reads the environment
// (the process's by default).
std::string service_origin(std::string_view id, std::string_view built_in, const EnvLookup& env);
std::string service_origin(std::string_view id, std::string_view built_in);

// The origins the cloud recognisers and their checks use.
struct CloudEndpoints {
    std::string openai_origin;
    std::string yandex_origin;
};

// The installed endpoints; on first use the build's, or the test knobs'.
CloudEndpoints cloud_endpoints();
// Tests: replaces the endpoints for the whole process.
void set_cloud_endpoints(CloudEndpoints endpoints);

}  // namespace brimvale::engine::api_engines
