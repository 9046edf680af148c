#pragma once
// The LLM providers: where each one's API lives, which wire protocol it
// speaks, whether it is a hosted service that needs a key, and which key it
// uses. The provider id is the setting `llm_provider`; ids are compared
// exactly, and an id outside the table behaves as "openai". The id "local"
// is not an HTTP provider (post-processing hands it to the local engine
// first); here it resolves like any unknown id.

#include "settings/settings_snapshot.hpp"
#include "runtime/test_knobs.hpp"

#include <string>
#include <string_view>

namespace brimvale::engine::api_engines::llm {

// The hosted providers' public API origins (scheme and host).
inline constexpr std::string_view kGoogleOrigin = "https://generativelanguage.googleapis.com";
inline constexpr std::string_view kDeepSeekOrigin = "https://api.deepseek.com";
inline constexpr std::string_view kAnthropicOrigin = "https://api.anthropic.com";
inline constexpr std::string_view kOpenRouterOrigin = "https://openrouter.ai";
// The local servers' default origins.
inline constexpr std::string_view kLmStudioOrigin = "http://localhost:1234";
inline constexpr std::string_view kOllamaOrigin = "http://localhost:11434";

// The API paths appended to each origin.
inline constexpr std::string_view kOpenAiApiPath = "/v1";
inline constexpr std::string_view kGoogleApiPath = "/v1beta/openai";
inline constexpr std::string_view kOpenRouterApiPath = "/api/v1";
inline constexpr std::string_view kLocalServerApiPath = "/v1";

// The origins of the providers with a fixed address. The build's values, or
// in the automated-run mode the test knobs BRIMVALE_TEST_<ID>_ORIGIN (OPENAI,
// shared with the speech recogniser, GOOGLE, DEEPSEEK, ANTHROPIC,
// OPENROUTER, LMSTUDIO, OLLAMA).
struct LlmProviderOrigins {
    std::string openai;
    std::string google;
    std::string deepseek;
    std::string anthropic;
    std::string openrouter;
    std::string lmstudio;
    std::string ollama;
};

// The origins read through `env` (built-in values unless a knob is honoured).
LlmProviderOrigins llm_provider_origins_from(const EnvLookup& env);
// The installed origins; on first use those of the process environment.
LlmProviderOrigins llm_provider_origins();
// Tests: replaces the origins for the whole process.
void set_llm_provider_origins(LlmProviderOrigins origins);

// A provider's resolved endpoint.
struct LlmEndpoint {
    // The API base, without a trailing slash for "custom".
    std::string base_url;
    // Requests use the messages protocol; otherwise chat completions.
    bool anthropic = false;
    // A hosted service: post-processing refuses to run without a key.
    bool hosted = false;
};

// The endpoint of `provider`. `base_url` (every trailing "/" removed, not
// otherwise checked: it may come out empty) and `protocol` ("anthropic"
// exactly selects the messages protocol) matter only for "custom".
LlmEndpoint llm_endpoint_for_provider(std::string_view provider, std::string_view base_url, std::string_view protocol);

// The endpoint of `provider` with the settings `llm_base_url` (default "")
// and `llm_custom_protocol` (default "openai") of `settings`.
LlmEndpoint resolve_llm_endpoint(std::string_view provider, const SettingsSnapshot& settings);

// The API key of `provider`: its own key setting when that is not empty,
// else the shared `llm_api_key`; both read through the credential store.
// Possibly empty; never fails.
std::string llm_api_key_for(std::string_view provider);

}  // namespace brimvale::engine::api_engines::llm
