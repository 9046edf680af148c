/*
 * Asks a model server over HTTP what it has loaded and turns the JSON answer into a list of ids.
 * fetch_loaded_model_ids chooses path and parser by provider, builds the URL on server_root_url
 * and sends a single GET. Any step that fails ends in nullopt, while elements without a usable id
 * are merely skipped.
 */
#include "engine/api_engines/llm/llm_loaded_models.hpp"

#include "engine/http/http_common.hpp"
#include "engine/api_engines/llm/llm_transport.hpp"

#include <nlohmann/json.hpp>

namespace brimvale::engine::api_engines::llm {
namespace {

using Json = nlohmann::json;
using ModelIds = std::vector<std::string>;

constexpr std::string_view kApiVersionSuffix = "/v1";
constexpr std::string_view kLmStudioModelsPath = "/api/v0/models";
constexpr std::string_view kOllamaRunningPath = "/api/ps";

// The array `list_key` of a top-level object, or nullptr.
const Json* listed(const Json& answer, const char* list_key) {
    if (!answer.is_object()) return nullptr;
    const auto it = answer.find(list_key);
    // The pointer refers into answer, so it is valid only while the caller keeps answer alive.
    return it != answer.end() && it->is_array() ? &*it : nullptr;
}

// LM Studio: the "id" of every model whose "state" is "loaded".
std::optional<ModelIds> lmstudio_loaded(const Json& answer) {
    const Json* models = listed(answer, "data");
    if (!models) return std::nullopt;
    ModelIds ids;
    for (const auto& model : *models) {
        // value throws on a non-object, hence the check before it. The Json() default makes it
        // return raw JSON, so a missing or numeric state simply compares unequal; a string default
        // would throw on a state of another type.
        if (!model.is_object() || model.value("state", Json()) != "loaded") continue;
        const auto id = model.find("id");
        if (id != model.end() && id->is_string()) ids.push_back(id->get<std::string>());
    }
    return ids;
}

// Ollama: every running model's "name", else its "model"; a "name" that is
// not a string skips the element rather than falling back.
std::optional<ModelIds> ollama_running(const Json& answer) {
    const Json* models = listed(answer, "models");
    if (!models) return std::nullopt;
    ModelIds ids;
    for (const auto& model : *models) {
        if (!model.is_object()) continue;
        auto chosen = model.find("name");
        if (chosen == model.end()) chosen = model.find("model");
        if (chosen != model.end() && chosen->is_string()) ids.push_back(chosen->get<std::string>());
    }
    return ids;
}

}  // namespace

std::string server_root_url(std::string_view base_url) {
    std::string root = http::trim_trailing_slashes(std::string(base_url));
    if (root.ends_with(kApiVersionSuffix)) root.resize(root.size() - kApiVersionSuffix.size());
    return root;
}

std::optional<std::vector<std::string>> fetch_loaded_model_ids(std::string_view provider, std::string_view base_url,
                                                               std::string_view api_key, std::stop_token stop) {
    const bool lmstudio = provider == "lmstudio";
    // Past this line a provider that is not LM Studio must be Ollama, which the two-way choices
    // below rely on.
    if (!lmstudio && provider != "ollama") return std::nullopt;

    auto client = http::shared_http_client(false);
    if (!client) return std::nullopt;
    http::HttpRequest request;
    request.method = "GET";
    request.url = server_root_url(base_url) + std::string(lmstudio ? kLmStudioModelsPath : kOllamaRunningPath);
    request.timeout = kLoadedModelsTimeout;
    if (lmstudio) add_llm_auth_headers(request, false, api_key, base_url);

    const http::HttpSendResult sent = client->send(request, http::kMaxResponseBytes, stop);
    if (!sent.response) return std::nullopt;
    const auto body = http::read_body_capped(*sent.response, request);
    if (!body) return std::nullopt;
    // With exceptions turned off, parse marks bad JSON as discarded instead of throwing. An error
    // body that is valid JSON, such as {"error": "x"}, passes here and becomes nullopt in the
    // parser because the list is missing.
    const Json answer = Json::parse(*body, nullptr, false);
    if (answer.is_discarded()) return std::nullopt;
    return lmstudio ? lmstudio_loaded(answer) : ollama_running(answer);
}

}  // namespace brimvale::engine::api_engines::llm
