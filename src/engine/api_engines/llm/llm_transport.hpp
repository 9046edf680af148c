#pragma once
// The two wire protocols of the LLM providers: OpenAI-compatible chat
// completions and the Anthropic messages API. Builds the requests (a chat
// request and the model list) with their authentication headers, and reads
// the answer text of a response. Sends nothing: callers hand the requests to
// the shared client (send_with_retry under the label "LLM").
// Log target `brimvale_lib::engine::api_engines::llm::transport`.

#include "engine/http/http_client.hpp"
#include "engine/api_engines/llm/llm_providers.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brimvale::engine::api_engines::llm {

inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

// Adds the key headers to `request` for a provider whose API lives at
// `base_url`. The key goes only over https or to a loopback host; otherwise
// (plain http to another host, another scheme, no host, or a base URL that
// does not parse) it is withheld with the warning "Withholding LLM API key:
// cleartext HTTP to non-loopback host (<origin>)", which names the origin
// only. Messages protocol: "x-api-key" with the key (also when it is empty)
// and "anthropic-version"; a withheld key leaves the version header alone.
// Chat completions: "Authorization: Bearer <key>" when the key is not empty.
// Never fails.
void add_llm_auth_headers(http::HttpRequest& request, bool anthropic, std::string_view api_key, std::string_view base_url);

// What one chat request asks.
struct LlmChatInput {
    std::string model;
    std::string system_prompt;
    std::string user_message;
    double temperature = 0.0;  // sent as null when it is not finite
    std::uint64_t max_tokens = 0;
};

// The JSON body of a chat request for `provider` on `endpoint`'s protocol
// (keys in ascending order when dumped). Chat completions carry the system
// and user messages, "stream": false and, for "openrouter" only, "usage":
// {"include": true}; the messages protocol carries "system" and one user
// message and no "stream" or "usage".
nlohmann::json llm_chat_body(std::string_view provider, const LlmEndpoint& endpoint, const LlmChatInput& input);

// POST "{base}/chat/completions" or "{base}/v1/messages" (the base without
// trailing slashes) with the JSON body, its content type, the key headers
// and `timeout` for the whole request.
http::HttpRequest build_llm_chat_request(std::string_view provider, const LlmEndpoint& endpoint, std::string_view api_key,
                                   const LlmChatInput& input, std::chrono::milliseconds timeout);

// The answer text of a parsed chat response: the string at
// "/choices/0/message/content" or, for the messages protocol,
// "/content/0/text"; nothing when there is no string there.
std::optional<std::string> llm_answer_text(const nlohmann::json& response, bool anthropic);

// GET "{base}/models" or, for the messages protocol, "{base}/v1/models"
// (the base without trailing slashes), with the key headers. Its answer is
// an object whose "data" lists objects with a string "id".
http::HttpRequest build_llm_models_request(const LlmEndpoint& endpoint, std::string_view api_key,
                                     std::chrono::milliseconds timeout);

}  // namespace brimvale::engine::api_engines::llm
