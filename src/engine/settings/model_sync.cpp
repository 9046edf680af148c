/*
 * Moves model choices in and out of the settings object when its recogniser or LLM provider
 * changes. Both functions keep the same order: they first file the current choice under a key of
 * its own, then look up what was filed for the new side and write it to the live keys. Filing
 * comes first because the live keys are overwritten at the end. The helpers read a missing or
 * wrongly typed member as an empty string, which the callers take as nothing remembered.
 */
#include "engine/settings/model_sync.hpp"

#include "service/service.hpp"
#include "settings/url_credentials.hpp"
#include "log/log.hpp"

#include <optional>
#include <string_view>

namespace brimvale::engine::settings {
namespace {

constexpr auto kLogTarget = "brimvale_lib::engine::settings::model_sync";
// The cloud service's model id: never remembered as a Whisper model.
constexpr std::string_view kCloudWhisperModel = "whisper-1";
constexpr auto kDefaultWhisperModel = "large-v3-turbo";
constexpr auto kDefaultParakeetModel = "parakeet-large";
constexpr auto kDefaultGigaamModel = "gigaam-v3-int8";

enum class ModelFamily { Whisper, Parakeet, Gigaam };

// The recogniser a model id belongs to, by its prefix (an empty id is Whisper).
ModelFamily family_of(std::string_view id) {
    if (id.starts_with("gigaam")) return ModelFamily::Gigaam;
    if (id.starts_with("parakeet") || id.starts_with("nemo-parakeet")) return ModelFamily::Parakeet;
    return ModelFamily::Whisper;
}

// A non-string is answered like an absent key, so `get` never meets a number or a null.
std::string str_member(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

std::string remembered_or(const nlohmann::json& settings, const char* key, const char* fallback) {
    std::string value = str_member(settings, key);
    return value.empty() ? std::string(fallback) : value;
}

}  // namespace

void sync_model_for_service(nlohmann::json& settings, const std::string& service) {
    if (!settings.is_object()) return;
    const std::string current = str_member(settings, "model_size");
    const ModelFamily family = family_of(current);

    // The key follows the current id, not the new service: with "large-v3-turbo" and a switch to
    // Parakeet, whisper_model takes "large-v3-turbo", and model_size then gets the remembered
    // Parakeet id or "parakeet-large". The cloud id falls into the Whisper family too, so without
    // the second test it would displace the local model.
    if (!current.empty() && current != kCloudWhisperModel) {
        const char* key = family == ModelFamily::Parakeet ? "parakeet_model"
                          : family == ModelFamily::Gigaam ? "gigaam_model"
                                                          : "whisper_model";
        settings[key] = current;
    }

    std::optional<std::string> chosen;
    switch (service::parse(service)) {
        case service::Service::WhisperCpp:
            // The cloud id counts as Whisper by its prefix and needs a test of its own here. Other
            // Whisper ids, the empty one included, stay as they are.
            if (family != ModelFamily::Whisper || current == kCloudWhisperModel) {
                chosen = remembered_or(settings, "whisper_model", kDefaultWhisperModel);
            }
            break;
        case service::Service::Parakeet:
            if (family != ModelFamily::Parakeet) chosen = remembered_or(settings, "parakeet_model", kDefaultParakeetModel);
            break;
        case service::Service::GigaAM:
            if (family != ModelFamily::Gigaam) chosen = remembered_or(settings, "gigaam_model", kDefaultGigaamModel);
            break;
        case service::Service::OpenAI:
            if (current != kCloudWhisperModel) chosen = std::string(kCloudWhisperModel);
            break;
        // These leave model_size alone, though the current id has been filed above.
        case service::Service::Yandex:
        case service::Service::RemoteServer:
        case service::Service::Unknown: break;
    }
    if (!chosen) return;
    log::info(kLogTarget, "Service changed to '{}', syncing model_size: '{}' -> '{}'", service, current, *chosen);
    settings["model_size"] = *chosen;
}

void sync_llm_provider_settings(nlohmann::json& settings, const std::string& old_provider,
                                const std::string& new_provider) {
    if (old_provider == new_provider || !settings.is_object()) return;
    const std::string old_model = str_member(settings, "llm_model");
    const std::string old_url = str_member(settings, "llm_base_url");

    if (!old_provider.empty()) {
        if (!settings.contains("llm_provider_config")) settings["llm_provider_config"] = nlohmann::json::object();
        auto& config = settings["llm_provider_config"];
        // A member of another type is left as it is, and the old pair is then not filed.
        if (config.is_object()) config[old_provider] = {{"model", old_model}, {"base_url", old_url}};
    }

    std::string new_model;
    std::string new_url;
    // With an empty old provider nothing above has created this member. A new provider without an
    // entry leaves both strings empty, which clears the live model and URL instead of carrying
    // over the old provider's.
    const auto config = settings.find("llm_provider_config");
    if (config != settings.end() && config->is_object()) {
        const auto entry = config->find(new_provider);
        if (entry != config->end() && entry->is_object()) {
            new_model = str_member(*entry, "model");
            new_url = str_member(*entry, "base_url");
        }
    }
    // A URL can carry a user name and password, so both go to the log masked.
    log::info(kLogTarget, "LLM provider '{}' -> '{}': model '{}' -> '{}', base_url '{}' -> '{}'", old_provider,
              new_provider, old_model, new_model, url_credentials::mask_url_credentials(old_url),
              url_credentials::mask_url_credentials(new_url));
    settings["llm_model"] = new_model;
    settings["llm_base_url"] = new_url;
}

}  // namespace brimvale::engine::settings
