/*
 * Turns a resolved endpoint, a key and a chat input into a ready HTTP request, and digs the answer
 * text out of a parsed response. The endpoint's anthropic flag picks the path, header set and body
 * shape together, so the three cannot disagree within one request. Both request builders pass
 * through the same header function, which decides from the base URL whether the key may be
 * attached at all.
 */
#include "engine/api_engines/llm/llm_transport.hpp"

#include "engine/http/http_common.hpp"
#include "log/log.hpp"

#include <cmath>

namespace brimvale::engine::api_engines::llm {
namespace {

using Json = nlohmann::json;

constexpr auto kLog = "brimvale_lib::engine::api_engines::llm::transport";

constexpr std::string_view kChatCompletionsPath = "/chat/completions";
// The messages paths carry the version segment themselves, unlike the chat completions paths,
// whose base already ends in one, such as "/v1".
constexpr std::string_view kMessagesPath = "/v1/messages";
constexpr std::string_view kModelsPath = "/models";
constexpr std::string_view kAnthropicModelsPath = "/v1/models";

// JSON has no NaN or infinity, so such a value becomes an explicit null in the body.
Json finite_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

std::string api_url(const LlmEndpoint& endpoint, std::string_view path) {
    return http::trim_trailing_slashes(endpoint.base_url) + std::string(path);
}

}  // namespace

void add_llm_auth_headers(http::HttpRequest& request, bool anthropic, std::string_view api_key, std::string_view base_url) {
    // The key may travel only over verified https or stay on this machine;
    // a base URL that does not parse or names no host fails closed.
    if (http::credential_route(base_url, true) != http::CredentialRoute::Send) {
        // Only the origin is logged, as a full base URL might hold credentials or a private path.
        log::warn(kLog, "Withholding LLM API key: cleartext HTTP to non-loopback host ({})", http::url_origin_for_log(base_url));
        // The version header is not secret, so the request stays well formed for the protocol even
        // without its key.
        if (anthropic) request.headers.emplace_back("anthropic-version", kAnthropicVersion);
        return;
    }
    if (anthropic) {
        request.headers.emplace_back("x-api-key", api_key);
        request.headers.emplace_back("anthropic-version", kAnthropicVersion);
        return;
    }
    // An empty key adds no header, which suits local servers that run without one.
    if (!api_key.empty()) request.headers.emplace_back("Authorization", "Bearer " + std::string(api_key));
}

Json llm_chat_body(std::string_view provider, const LlmEndpoint& endpoint, const LlmChatInput& input) {
    if (endpoint.anthropic) {
        // The messages protocol takes the system prompt as a top-level field, not as a message
        // with the role "system".
        return Json{
            {"model", input.model},
            {"system", input.system_prompt},
            {"messages", Json::array({Json{{"role", "user"}, {"content", input.user_message}}})},
            {"temperature", finite_or_null(input.temperature)},
            {"max_tokens", input.max_tokens},
        };
    }
    // Streaming is turned off explicitly because the answer is read from one complete JSON
    // document.
    Json body{
        {"model", input.model},
        {"messages", Json::array({Json{{"role", "system"}, {"content", input.system_prompt}},
                                  Json{{"role", "user"}, {"content", input.user_message}}})},
        {"temperature", finite_or_null(input.temperature)},
        {"max_tokens", input.max_tokens},
        {"stream", false},
    };
    // OpenRouter reports the cost of a request only when asked to.
    if (provider == "openrouter") body["usage"] = Json{{"include", true}};
    return body;
}

http::HttpRequest build_llm_chat_request(std::string_view provider, const LlmEndpoint& endpoint, std::string_view api_key,
                                   const LlmChatInput& input, std::chrono::milliseconds timeout) {
    http::HttpRequest request;
    request.method = "POST";
    request.url = api_url(endpoint, endpoint.anthropic ? kMessagesPath : kChatCompletionsPath);
    request.timeout = timeout;
    request.headers.emplace_back("Content-Type", "application/json");
    // The header check gets the same base URL the request URL is built from, so the key decision
    // applies to the host actually contacted.
    add_llm_auth_headers(request, endpoint.anthropic, api_key, endpoint.base_url);
    // dump() throws on invalid UTF-8 under its default error handling, so the input strings must
    // be valid UTF-8.
    request.body = llm_chat_body(provider, endpoint, input).dump();
    return request;
}

std::optional<std::string> llm_answer_text(const Json& response, bool anthropic) {
    static const Json::json_pointer kChatAnswer("/choices/0/message/content");
    static const Json::json_pointer kMessagesAnswer("/content/0/text");
    const auto& pointer = anthropic ? kMessagesAnswer : kChatAnswer;
    // contains() cannot walk into an array of the wrong shape; value() can throw.
    try {
        // An empty "choices" or "content" array ends here, since index 0 does not exist.
        if (!response.contains(pointer)) return std::nullopt;
        const Json& text = response.at(pointer);
        // A null content, for instance, counts as no answer rather than as an empty string.
        if (!text.is_string()) return std::nullopt;
        return text.get<std::string>();
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

http::HttpRequest build_llm_models_request(const LlmEndpoint& endpoint, std::string_view api_key,
                                     std::chrono::milliseconds timeout) {
    http::HttpRequest request;
    request.method = "GET";
    request.url = api_url(endpoint, endpoint.anthropic ? kAnthropicModelsPath : kModelsPath);
    request.timeout = timeout;
    add_llm_auth_headers(request, endpoint.anthropic, api_key, endpoint.base_url);
    return request;
}

}  // namespace brimvale::engine::api_engines::llm
