/*
 * Maps a provider id to the endpoint its requests go to and to the key they carry. An id that
 * matches no branch falls through to the OpenAI endpoint. The origins are one process-wide value
 * under a mutex, filled from the environment on first use unless a setter call came before.
 * Endpoint lookups work on a copy of it, while "custom" takes its address from the settings
 * instead.
 */
#include "engine/api_engines/llm/llm_providers.hpp"

#include "credentials/credential_store.hpp"
#include "engine/http/http_common.hpp"
#include "engine/api_engines/service_origins.hpp"

#include <mutex>
#include <optional>

namespace brimvale::engine::api_engines::llm {
namespace {

constexpr std::string_view kSharedKeySetting = "llm_api_key";

// Guards g_origins, which stays empty until the first read or set.
std::mutex g_origins_lock;
std::optional<LlmProviderOrigins> g_origins;

std::string join(std::string_view origin, std::string_view path) {
    std::string url(origin);
    url += path;
    return url;
}

}  // namespace

LlmProviderOrigins llm_provider_origins_from(const EnvLookup& env) {
    return LlmProviderOrigins{
        .openai = service_origin("OPENAI", kOpenAiOrigin, env),
        .google = service_origin("GOOGLE", kGoogleOrigin, env),
        .deepseek = service_origin("DEEPSEEK", kDeepSeekOrigin, env),
        .anthropic = service_origin("ANTHROPIC", kAnthropicOrigin, env),
        .openrouter = service_origin("OPENROUTER", kOpenRouterOrigin, env),
        .lmstudio = service_origin("LMSTUDIO", kLmStudioOrigin, env),
        .ollama = service_origin("OLLAMA", kOllamaOrigin, env),
    };
}

LlmProviderOrigins llm_provider_origins() {
    std::lock_guard hold(g_origins_lock);
    // The environment is read at most once, under the lock; origins installed earlier keep it from
    // being read here.
    if (!g_origins) g_origins = llm_provider_origins_from(read_process_env);
    return *g_origins;
}

void set_llm_provider_origins(LlmProviderOrigins origins) {
    std::lock_guard hold(g_origins_lock);
    g_origins = std::move(origins);
}

LlmEndpoint llm_endpoint_for_provider(std::string_view provider, std::string_view base_url, std::string_view protocol) {
    if (provider == "custom") {
        // Returns before the origins are touched. Hosted is false, so a custom server may run
        // without a key.
        return LlmEndpoint{http::trim_trailing_slashes(std::string(base_url)), protocol == "anthropic", false};
    }
    const LlmProviderOrigins origins = llm_provider_origins();
    if (provider == "google") return LlmEndpoint{join(origins.google, kGoogleApiPath), false, true};
    if (provider == "deepseek") return LlmEndpoint{origins.deepseek, false, true};
    // The bare origin is enough here, because the messages paths appended by the transport already
    // start with "/v1".
    if (provider == "anthropic") return LlmEndpoint{origins.anthropic, true, true};
    if (provider == "openrouter") return LlmEndpoint{join(origins.openrouter, kOpenRouterApiPath), false, true};
    if (provider == "lmstudio") return LlmEndpoint{join(origins.lmstudio, kLocalServerApiPath), false, false};
    if (provider == "ollama") return LlmEndpoint{join(origins.ollama, kLocalServerApiPath), false, false};
    return LlmEndpoint{join(origins.openai, kOpenAiApiPath), false, true};
}

LlmEndpoint resolve_llm_endpoint(std::string_view provider, const SettingsSnapshot& settings) {
    const std::string base_url = settings.get_str("llm_base_url", "");
    const std::string protocol = settings.get_str("llm_custom_protocol", "openai");
    return llm_endpoint_for_provider(provider, base_url, protocol);
}

std::string llm_api_key_for(std::string_view provider) {
    const std::string name = keyring::llm_api_key_name(provider);
    std::string key = keyring::get_secret_setting(name);
    // When the provider's own setting is the shared one, a second read would only repeat the
    // first.
    if (!key.empty() || name == kSharedKeySetting) return key;
    return keyring::get_secret_setting(kSharedKeySetting);
}

}  // namespace brimvale::engine::api_engines::llm
